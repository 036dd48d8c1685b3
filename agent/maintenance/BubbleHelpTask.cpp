/*
 * Shows a configured message a limited number of times and remembers across restarts that it is
 * finished. The constructor restores the show count and subscribes to the channel; loading the
 * configuration compares the message's digest with the recorded one to decide whether it stays
 * off. Due runs send the balloon and count it. Reaching the limit and a click end in the same
 * registry record, but a click only sets a flag, which Prepare or Execute later turns into
 * Disable.
 */
#include "agent/maintenance/BubbleHelpTask.h"

#include "agent/comms/CServiceComms.h"
#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/server/CMD5Checksum.h"
#include "platform/text.h"

namespace {

std::string TaskName(int number) { return "Task.Bubble." + std::to_string(number); }

}  // namespace

BubbleHelpTask::BubbleHelpTask(int number) : CScheduledTask(TaskName(number), TaskName(number)) {
  SetName("BubbleHelpTask");
  CRegHelper registry;
  std::uint32_t shown = 0;
  // Restoring the count keeps a restart from granting the message a full set of shows again.
  if (registry.ValueMissing(RegistryKeyPath(), "nShows") == 0 &&
      registry.GetDWORD(RegistryKeyPath(), "nShows", &shown) == S_OK)
    shown_ = static_cast<long>(shown);
  ServiceComms().Subscribe(this);
}

BubbleHelpTask::~BubbleHelpTask() { ServiceComms().Unsubscribe(this); }

std::string BubbleHelpTask::Text() const {
  std::lock_guard<std::mutex> guard(messageLock_);
  return text_;
}

std::string BubbleHelpTask::ClickUrl() const {
  std::lock_guard<std::mutex> guard(messageLock_);
  return clickUrl_;
}

std::string BubbleHelpTask::Digest() const {
  // One lock covers both strings, so the digest cannot mix an old text with a new address. Calling
  // Text() under it would lock the same non-recursive mutex twice.
  std::lock_guard<std::mutex> guard(messageLock_);
  return MessageDigest(text_, clickUrl_);
}

std::string BubbleHelpTask::MessageDigest(const std::string& text, const std::string& clickUrl) {
  const std::u16string units = platform::Utf8ToUtf16(text + clickUrl);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  // The low byte goes first whatever the host's byte order: "A" gives the bytes 41 00. Recorded
  // digests are compared with this result, so a different encoding would bring retired messages
  // back.
  for (char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return CMD5Checksum::GetMD5(bytes);
}

void BubbleHelpTask::OnConfigLoaded() {
  const std::string& section = SectionName();
  {
    std::lock_guard<std::mutex> guard(messageLock_);
    text_ = Config().GetString(section.c_str(), "Text");
    clickUrl_ = Config().GetString(section.c_str(), "ClickURL");
  }
  iterations_ = Config().GetInt(section.c_str(), "Iterations");
  // A value out of range becomes the default, not the nearest limit: 500 iterations give 5, not
  // 100.
  if (iterations_ <= 0 || iterations_ > kMaxIterations) iterations_ = kDefaultIterations;
  duration_ = Config().GetInt(section.c_str(), "Duration");
  if (duration_ < kMinDuration || duration_ > kMaxDuration) duration_ = kDefaultDuration;
  context_ = Config().GetString(section.c_str(), "Context");
  CScheduledTask::OnConfigLoaded();

  std::string unscheduled;
  CRegHelper registry;
  if (registry.ValueMissing(RegistryKeyPath(), "Unscheduled") == 0)
    registry.GetString(RegistryKeyPath(), "Unscheduled", &unscheduled);
  // Changing the text or the address changes the digest, so an edited message is shown although
  // its predecessor was retired.
  if (!unscheduled.empty() && unscheduled == Digest()) {
    Disable();
  } else {
    clicked_ = false;  // a new message starts afresh
  }
}

int BubbleHelpTask::Prepare(bool forced, CScheduler* scheduler, bool first) {
  if (clicked_) {
    Disable();
    return 1;
  }
  return CScheduledTask::Prepare(forced, scheduler, first);
}

bool BubbleHelpTask::Execute(const std::string& ispName, bool*) {
  // A click may arrive after Prepare has run, so the flag is tested again before a balloon goes
  // out.
  if (clicked_) {
    Disable();
    return true;
  }
  // An empty context matches every ISP. A mismatch uses up no show.
  if (!context_.empty() && context_ != ispName) return true;
  if (shown_ < iterations_) {
    ServiceComms().Send(msg::ShowBalloon(duration_, msg::kIconInformation, platform::Utf8ToUtf16(Text()),
                                         platform::Utf8ToUtf16(ClickUrl())));
    ++shown_;
    CRegHelper registry;
    registry.CreatePath(RegistryKeyPath());
    registry.SetDWORD(RegistryKeyPath(), "nShows", static_cast<std::uint32_t>(shown_.load()));
    // With 5 iterations the fifth show retires the message in the same run. The other branch
    // handles a count already at the limit, such as a restored 4 after the limit was lowered to 3.
    if (shown_ >= iterations_) Retire();
  } else {
    Retire();
  }
  return true;
}

void BubbleHelpTask::OnServiceCommand(std::u16string word, std::u16string argument) {
  if (word != msg::kBalloonClicked) return;
  const std::string url = ClickUrl();
  // The address is what ties a click to this message, so a message without one cannot be retired
  // by a click.
  if (url.empty() || platform::Utf16ToUtf8(argument) != url) return;
  // The timing belongs to the scheduler's thread: the next due test disables the task.
  clicked_ = true;
  // Recorded at once, so the retirement holds even if the process ends before the next due test.
  RecordRetired();
}

void BubbleHelpTask::RecordRetired() {
  CRegHelper registry;
  registry.CreatePath(RegistryKeyPath());
  registry.SetString(RegistryKeyPath(), "Unscheduled", Digest().c_str());
  // The count returns to 0 so that a different message in this section later gets all its shows.
  registry.SetDWORD(RegistryKeyPath(), "nShows", 0);
  shown_ = 0;
}

void BubbleHelpTask::Retire() {
  Disable();
  RecordRetired();
}
