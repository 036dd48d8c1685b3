/*
 * Runs the tray icon across two threads: service words come in on the delivery thread, while the
 * icon, the menu and the timers are handled on the interface's thread. OnServiceCommand changes
 * shared fields under lock_ and hands the screen work to Queue, whose tasks call methods such as
 * ApplyState and RefreshTooltip. Create builds the menu, starts the one-second timer and
 * subscribes, so the window does little before it has run. The timer drives the question for the
 * last speed and the periodic refresh, while menu items and double clicks end in OnCommand, which
 * calls the target.
 */
#include "agent/ui/UiCommon.h"
#include "agent/ui/CSysTrayWnd.h"

#include <QApplication>
#include <QMessageBox>

#include "IfaceScope.h"
#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/ui/AgentValues.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/ui/CTrayUi.h"
#include "agent/ui/ResourceIcons.h"
#include "agent/ui/ShownFigures.h"
#include "agent/ui/TrayRequests.h"
#include "agent/ui/WebLinks.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace {

constexpr unsigned kTextPersistentCommsFailure = 1005;
constexpr unsigned kTextTooltipAvailable = 1003;
constexpr unsigned kTextTooltipUnavailable = 1004;
// ShowBalloon multiplies this by 1000: 30000 s become 30,000,000 ms, which still fits an int.
constexpr long kCommsFailureSeconds = 30000;
constexpr std::size_t kBalloonTitleChars = 63;
constexpr std::size_t kBalloonTextChars = 255;


QSystemTrayIcon::MessageIcon BalloonIcon(int icon) {
  switch (icon) {
    case msg::kIconWarning: return QSystemTrayIcon::Warning;
    case msg::kIconError: return QSystemTrayIcon::Critical;
    default: return QSystemTrayIcon::Information;
  }
}

// The icon bits of a message box style (MB_ICONHAND, MB_ICONQUESTION, MB_ICONEXCLAMATION, MB_ICONASTERISK).
QMessageBox::Icon MessageBoxIcon(long style) {
  // The mask drops the button bits: a style of 0x34 leaves 0x30 and gives the warning icon.
  switch (style & 0xF0) {
    case 0x10: return QMessageBox::Critical;
    case 0x20: return QMessageBox::Question;
    case 0x30: return QMessageBox::Warning;
    case 0x40: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// Links from balloon clicks and from the browse word both pass through here, so the web link test
// applies to each of them. A refused link is only logged, cut to 200 bytes.
void OpenUrl(const std::u16string& url) {
  if (!weblinks::IsWebLink(url)) {
    platform::DebugOutput("SysTrayWnd: Refused to open a link that is no web page: " +
                          platform::Utf16ToUtf8(url).substr(0, 200) + "\n");
    return;
  }
  // The desktop's handler is the one opener there is: "open" and "explore" are one here.
  OpenPage(ToQt(url));
}

}  // namespace

CSysTrayWnd::CSysTrayWnd() {
  SetName("SysTrayWnd");
  currentIcon_ = state_.IconId();
}

CSysTrayWnd::~CSysTrayWnd() {
  // Pairs with the Subscribe in Create, hence the test of created_. It comes before the members
  // are destroyed, because OnServiceCommand uses them from another thread.
  if (created_) ServiceComms().Unsubscribe(this);
  timer_.stop();
  icon_.hide();
}

// The menu is built before the subscription and the first ApplyState, which walks actions_. A
// false result means the menu came out empty; the timer and the subscription run all the same.
bool CSysTrayWnd::Create(CTrayCommandTarget* target, unsigned iconId, unsigned menuId) {
  target_ = target;
  currentIcon_ = iconId;
  icon_.setIcon(ResourceIcon(iconId));
  BuildMenu(menuId);
  icon_.setContextMenu(&menu_);
  connect(&menu_, &QMenu::aboutToShow, this, [this] { PrepareMenuForShowing(); });
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) { OnActivated(r); });
  connect(&icon_, &QSystemTrayIcon::messageClicked, this, [this] { OnBalloonClicked(); });
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
  timer_.start(1000);
  // A single click waits out the double-click time: a double click is not also a single one.
  clickTimer_.setSingleShot(true);
  connect(&clickTimer_, &QTimer::timeout, this, [this] { OnSingleClick(); });
  ServiceComms().Subscribe(this);
  created_ = true;
  ApplyState();
  return !menu_.actions().isEmpty();
}

// The entries of the resource's first submenu become the top level of the context menu. popup is
// used while the local menu object is still alive, so both must stay in this scope.
void CSysTrayWnd::BuildMenu(unsigned menuId) {
  CResourceLibrary::Menu menu = CResourceLibrary::LoadMenu(menuId);
  menu.RemoveCommand(traymenu::kRemovedAtCreation);
  const CResourceLibrary::MenuItem* popup = menu.FirstSubmenu();
  if (!popup) {
    ReportError("Menu %u has no submenu; the tray has no context menu", menuId);
    return;
  }
  // A std::function rather than a plain lambda, so that it can call itself for nested popups.
  // Capturing by reference works because it runs only within BuildMenu.
  std::function<void(QMenu*, const std::vector<CResourceLibrary::MenuItem>&)> add =
      [&](QMenu* into, const std::vector<CResourceLibrary::MenuItem>& items) {
        for (const CResourceLibrary::MenuItem& item : items) {
          if (item.kind == CResourceLibrary::MenuItem::Kind::Separator) {
            into->addSeparator();
          } else if (item.kind == CResourceLibrary::MenuItem::Kind::Popup) {
            add(into->addMenu(ToQt(item.text)), item.items);
          } else {
            QAction* action = into->addAction(ToQt(item.text));
            // The handler outlives this loop, so it captures a copy of the id instead of a
            // reference to the item.
            const unsigned id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
            actions_[id] = action;
          }
        }
      };
  // Items removed in PrepareMenuForShowing can leave separators side by side or at an end; this
  // setting keeps those from being displayed.
  menu_.setSeparatorsCollapsible(true);
  add(&menu_, popup->items);
  // The first item carries the check mark.
  if (!menu_.actions().isEmpty()) menu_.actions().front()->setIcon(ResourceIcon(CResourceLibrary::kIconActive));
}

void CSysTrayWnd::SetTooltip(const std::u16string& text) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    tooltip_ = text;
    // The base text is kept apart because RefreshTooltip inserts it into the format each time;
    // using the current tooltip would nest the speeds again and again.
    baseTooltip_ = text;
  }
  icon_.setToolTip(ToQt(text));
}

std::u16string CSysTrayWnd::Tooltip() const {
  std::lock_guard<std::mutex> lock(lock_);
  return tooltip_;
}

bool CSysTrayWnd::SelectDefaultItem(int position) {
  if (position < 0 || position >= menu_.actions().size()) return false;
  // The position is stored, not the action. Separators count as positions, and after a removal the
  // item that moves into this place becomes the default.
  defaultPosition_ = position;
  return true;
}

void CSysTrayWnd::AddIcon() { icon_.show(); }

void CSysTrayWnd::DeleteIcon() { icon_.hide(); }

bool CSysTrayWnd::Testing() const {
  std::lock_guard<std::mutex> lock(lock_);
  return state_.Testing();
}

// Tasks run on this object's thread in the order they were posted, even when the caller is already
// on that thread. Tasks still pending when the window is destroyed are dropped by Qt.
void CSysTrayWnd::Queue(std::function<void()> task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void CSysTrayWnd::ShowBalloon(const std::u16string& title, const std::u16string& text, int icon, long seconds,
                              const std::u16string& url) {
  {
    std::unique_lock<std::mutex> lock(lock_);
    const std::uint64_t now = platform::MonotonicMs();
    // Zero means no balloon yet. The wait is the full gap, not the remainder: with the last
    // balloon at 10000 ms and a call at 12000 ms, the next one goes out at about 17000 ms. The
    // lock is released for the sleep so that the interface's thread can still read the shared
    // fields.
    if (lastBalloonMs_ != 0 && now - lastBalloonMs_ < kBalloonGapMs) {
      lock.unlock();
      platform::SleepMs(kBalloonGapMs);
      lock.lock();
    }
    lastBalloonMs_ = platform::MonotonicMs();
    balloonClicked_ = false;
    // Replaced with each balloon, so an empty address here makes a click on the new balloon do
    // nothing.
    balloonUrl_ = url;
  }
  const QString shownTitle = ToQt(title.substr(0, kBalloonTitleChars));
  const QString shownText = ToQt(text.substr(0, kBalloonTextChars));
  const long long ms = static_cast<long long>(seconds) * 1000;
  // Widened before multiplying and then capped, as showMessage takes an int: 2,147,484 s would
  // give 2,147,484,000 ms, just above the limit of 2,147,483,647.
  const int timeout = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  Queue([this, shownTitle, shownText, icon, timeout] {
    Report("Showing balloon '%s'", shownText.toStdString().c_str());
    icon_.showMessage(shownTitle, shownText, BalloonIcon(icon), timeout);
  });
}

void CSysTrayWnd::OnBalloonClicked() {
  std::u16string url;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (balloonUrl_.empty()) return;
    balloonClicked_ = true;
    url = balloonUrl_;
  }
  // The service is told of the click whether or not OpenUrl accepts the link. Both calls use the
  // copy, so the lock is not held during them.
  ServiceComms().Send(msg::Compose(msg::kBalloonClicked, url));
  OpenUrl(url);
}

void CSysTrayWnd::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    clickTimer_.start(QApplication::doubleClickInterval());
    return;
  }
  if (reason != QSystemTrayIcon::DoubleClick) return;
  // Cancels the single click that the first press started.
  clickTimer_.stop();
  const QList<QAction*> actions = menu_.actions();
  if (defaultPosition_ < 0 || defaultPosition_ >= actions.size()) return;
  QAction* action = actions[defaultPosition_];
  if (!action->isEnabled()) return;
  // Finds the command id by going through the map backwards. Separators and submenus are not in
  // actions_, so a default position on one of them runs nothing.
  for (const auto& [id, candidate] : actions_) {
    if (candidate == action) OnCommand(id);
  }
}

// The program's window, as a desktop's single click opens it: the test's
// progress while one runs, else what the connection looks like.
void CSysTrayWnd::OnSingleClick() {
  if (Testing() && onShowStatus_) {
    Report("Single click: showing the test status");
    onShowStatus_();
  } else {
    OnCommand(traymenu::kConnectionDetails);
  }
}

void CSysTrayWnd::OnCommand(unsigned id) {
  Report("OnMenuCommand - id:%u.", id);
  if (target_) target_->OnTrayCommand(id);
}

// Runs on each opening of the menu. Removed items also leave actions_ and are not added back here,
// so a later change in the facts does not return them.
void CSysTrayWnd::PrepareMenuForShowing() {
  traymenu::MenuFacts facts;
  facts.profile = AgentNumber("Profile");
  facts.hideRunTests = Updater().GetInt("UserPages", "HideRunTests");
  facts.resultsUrlEmpty = Updater().ResultsUrl().empty();
  facts.registrationUrlEmpty = Updater().RegistrationUrl().empty();
  facts.offerInstall = target_ && target_->CanInstallService();
  for (unsigned id : traymenu::RemovalsBeforeShowing(facts)) {
    auto it = actions_.find(id);
    if (it == actions_.end()) continue;
    menu_.removeAction(it->second);
    // removeAction only takes the action off the menu; deletion is left to the event loop. The
    // iterator is needed until here, so the erase comes last.
    it->second->deleteLater();
    actions_.erase(it);
  }
  const QList<QAction*> actions = menu_.actions();
  // Chosen after the removals because they shift positions; a null action clears the default when
  // the position is past the end.
  menu_.setDefaultAction(defaultPosition_ >= 0 && defaultPosition_ < actions.size() ? actions[defaultPosition_]
                                                                                    : nullptr);
  std::string listing;
  for (const MenuEntry& entry : MenuEntries()) {
    // Separators and submenus keep id 0, as neither is stored in actions_.
    if (entry.id == 0) continue;
    if (!listing.empty()) listing += ", ";
    listing += std::to_string(entry.id) + (entry.enabled ? "" : " (greyed)");
  }
  Report("Context menu: %s", listing.c_str());
}

std::vector<CSysTrayWnd::MenuEntry> CSysTrayWnd::MenuEntries() const {
  std::vector<MenuEntry> entries;
  for (QAction* action : menu_.actions()) {
    MenuEntry entry;
    for (const auto& [id, candidate] : actions_) {
      if (candidate == action) entry.id = id;
    }
    entry.text = action->text().toStdU16String();
    entry.enabled = action->isEnabled();
    entry.isDefault = action == menu_.defaultAction();
    entries.push_back(entry);
  }
  return entries;
}

// Mirrors the tray state into the icon and the menu items.
void CSysTrayWnd::ApplyState() {
  // Works on a copy, so the delivery thread is not held up by the icon and menu calls below.
  traymenu::TrayState state;
  {
    std::lock_guard<std::mutex> lock(lock_);
    state = state_;
  }
  if (state.IconId() != currentIcon_.load()) {
    currentIcon_ = state.IconId();
    icon_.setIcon(ResourceIcon(state.IconId()));
  }
  for (const auto& [id, action] : actions_) {
    action->setEnabled(state.Enabled(id));
    if (id == traymenu::kTestNow) action->setText(ToQt(CResourceLibrary::LoadString(state.TestNowText())));
  }
}

void CSysTrayWnd::OnServiceCommand(std::u16string word, std::u16string argument) {
  Report("Tray window received service command %s", platform::Utf16ToUtf8(word).c_str());
  if (word == msg::kShowBalloon) {
    std::vector<std::u16string> fields = msg::BarFields(argument);
    // Padding to four fields lets a short message be read without bounds checks: with three fields
    // the address is empty, and a missing number parses as 0.
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    const long seconds = std::strtol(platform::Utf16ToUtf8(fields[0]).c_str(), nullptr, 10);
    const int icon = static_cast<int>(std::strtol(platform::Utf16ToUtf8(fields[1]).c_str(), nullptr, 10));
    // Called directly on the delivery thread: the possible five-second sleep then delays later
    // words, not the interface.
    ShowBalloon(CResourceLibrary::LoadString(kTextProductTitle), fields[2], icon, seconds, fields[3]);
  } else if (word == msg::kShowMsg) {
    std::vector<std::u16string> fields = msg::BarFields(argument);
    fields.resize(std::max<std::size_t>(fields.size(), 2));
    const long style = std::strtol(platform::Utf16ToUtf8(fields[0]).c_str(), nullptr, 10);
    const std::u16string text = fields[1];
    Queue([style, text] {
      // Not modal: the channel's words keep arriving while it is open.
      auto* box = new QMessageBox(MessageBoxIcon(style), ResourceText(kTextProductTitle), ToQt(text));
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->show();
    });
  } else if (word == msg::kBrowseTo) {
    Queue([argument] { OpenUrl(argument); });
  } else if (word == msg::kPersistentCommsFailure) {
    ShowBalloon(CResourceLibrary::LoadString(kTextProductTitle), CResourceLibrary::LoadString(kTextPersistentCommsFailure),
                msg::kIconWarning, kCommsFailureSeconds);
  } else if (word == msg::kQuit) {
    Queue([this] { Close(); });
  } else if (word == msg::kConnectionDetails) {
    TakeLastSpeed(argument);
  } else {
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Words without a branch above are left to the state's own rules. Clearing the answered flag
      // after a finished test makes a coming timer tick ask for the speed again.
      state_.Apply(word, argument);
      // The test that ended may be the new last good one.
      if (word == msg::kFinishedTest) lastSpeedAnswered_ = false;
    }
    Queue([this] { ApplyState(); });
  }
}

void CSysTrayWnd::Close() {
  if (!created_) return;
  Report("Closing the tray window");
  icon_.hide();
  timer_.stop();
  if (onClosed_) onClosed_();
}

// Asks only when there is neither an answer nor a question under way. The counter lets ticks 1 to
// 10 pass and refreshes on the eleventh, about every 11 seconds.
void CSysTrayWnd::OnTimer() {
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ask = !lastSpeedAnswered_ && !lastSpeedAsked_;
  }
  if (ask) AskForLastSpeed();
  if (++ticks_ < kRefreshTicks) return;
  ticks_ = 0;
  Refresh();
}

void CSysTrayWnd::AskForLastSpeed() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set before sending: the answer may arrive on the other thread at once, and a later write
    // would overwrite the flag it has cleared.
    lastSpeedAsked_ = true;
  }
  // The service answers with the connection details, which carry the last speed.
  ServiceComms().Send(msg::kGetConnectionDetails);
}

// Takes in any details that arrive, even if this window did not ask for them. Parsing is done
// before the lock is taken.
void CSysTrayWnd::TakeLastSpeed(const std::u16string& argument) {
  const shown::LastSpeed last = shown::LastSpeedOf(ParseConnectionDetails(argument));
  {
    std::lock_guard<std::mutex> lock(lock_);
    lastSpeedAnswered_ = true;
    lastSpeedAsked_ = false;
    lastDownload_ = last.download.toStdU16String();
    lastUpload_ = last.upload.toStdU16String();
    lastTest_ = last.tested.toStdU16String();
  }
  Queue([this] { RefreshTooltip(); });
}

void CSysTrayWnd::Refresh() {
  // An empty string from the library counts as available. The matching uninitialise follows in
  // either case.
  const bool available = *IfaceScope_Initialise() == '\0';
  IfaceScope_Uninitialise();
  {
    std::lock_guard<std::mutex> lock(lock_);
    interfaceAvailable_ = available;
    // An unanswered question is asked again.
    lastSpeedAsked_ = false;
  }
  // Qt tells of no hovering over the icon: the tooltip follows each refresh instead.
  RefreshTooltip();
}

void CSysTrayWnd::RefreshTooltip() {
  std::u16string tooltip;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Without a download figure the tooltip set by SetTooltip stays. An unchanged text is not set
    // again.
    if (lastDownload_.empty()) return;
    const unsigned format = interfaceAvailable_ ? kTextTooltipAvailable : kTextTooltipUnavailable;
    tooltip = FormatText(CResourceLibrary::LoadString(format), {baseTooltip_, lastDownload_, lastUpload_, lastTest_});
    if (tooltip == tooltip_) return;
    tooltip_ = tooltip;
  }
  icon_.setToolTip(ToQt(tooltip));
}
