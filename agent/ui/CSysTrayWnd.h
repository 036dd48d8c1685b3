// The tray icon and its context menu: shows the agent's state (active, paused,
// testing), a tooltip with the last speed (asked of the service, as the
// connection details show it) and the service's balloons, and hands every menu
// command to the command target. A single click opens the test status while a
// test runs, else the connection details; a double click runs the default item. Channel words arrive on
// the channel's delivery thread; whatever they change on screen is applied on
// the interface's thread, in arrival order.
#pragma once
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/comms/CServiceCommsNotify.h"
#include "agent/foundation/CReporter.h"
#include "agent/ui/TrayMenuRules.h"

class CTrayCommandTarget;

class CSysTrayWnd : public QObject, public CReporter, public CServiceCommsNotify {
 public:
  static constexpr std::uint32_t kBalloonGapMs = 5000;
  static constexpr int kRefreshTicks = 11;

  struct MenuEntry {
    unsigned id = 0;  // 0 for a separator
    std::u16string text;
    bool enabled = true;
    bool isDefault = false;
  };

  CSysTrayWnd();
  ~CSysTrayWnd() override;

  // Loads the icon and menu 101 (without item 32776), shows nothing yet,
  // starts the timer and subscribes to the channel.
  bool Create(CTrayCommandTarget* target, unsigned iconId, unsigned menuId);
  // Sets the current and the base tooltip.
  void SetTooltip(const std::u16string& text);
  // Accepted only when the position is below the number of menu items.
  bool SelectDefaultItem(int position);
  void AddIcon();
  void DeleteIcon();
  // Thread-safe. Waits on the calling thread when the last balloon is less than 5 s old.
  void ShowBalloon(const std::u16string& title, const std::u16string& text, int icon, long seconds,
                   const std::u16string& url = {});
  bool Testing() const;
  // Called once the window is closed (by "QUIT").
  void SetOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
  // What a single click runs while a test runs.
  void SetOnShowStatus(std::function<void()> onShowStatus) { onShowStatus_ = std::move(onShowStatus); }

  void OnServiceCommand(std::u16string word, std::u16string argument) override;

  // What the user sees, for diagnostics and tests.
  std::vector<MenuEntry> MenuEntries() const;
  unsigned CurrentIconId() const { return currentIcon_.load(); }
  std::u16string Tooltip() const;
  QMenu* Menu() { return &menu_; }
  QSystemTrayIcon* Icon() { return &icon_; }
  // The removals and the default item of a showing, as right before the menu opens.
  void PrepareMenuForShowing();
  // The eleventh-tick refresh: interface, tooltip, and the last speed asked
  // again while the service has not answered.
  void Refresh();
  // What the icon does on the desktop's activation (exposed for tests).
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

 private:
  void BuildMenu(unsigned menuId);
  void ApplyState();
  void OnSingleClick();
  void OnBalloonClicked();
  void OnTimer();
  void RefreshTooltip();
  void AskForLastSpeed();
  void TakeLastSpeed(const std::u16string& argument);
  void OnCommand(unsigned id);
  void Close();
  void Queue(std::function<void()> task);

  CTrayCommandTarget* target_ = nullptr;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QTimer timer_;
  QTimer clickTimer_;
  std::map<unsigned, QAction*> actions_;
  int defaultPosition_ = -1;
  int ticks_ = 0;
  bool created_ = false;
  std::function<void()> onClosed_;
  std::function<void()> onShowStatus_;

  mutable std::mutex lock_;  // the fields below are shared with the delivery thread
  traymenu::TrayState state_;
  std::u16string tooltip_;
  std::u16string baseTooltip_;
  std::u16string balloonUrl_;
  bool balloonClicked_ = false;
  std::uint64_t lastBalloonMs_ = 0;
  std::u16string lastDownload_;  // the average download of the last good test, with its unit
  std::u16string lastUpload_;
  std::u16string lastTest_;      // its local time
  bool lastSpeedAnswered_ = false;
  bool lastSpeedAsked_ = false;
  bool interfaceAvailable_ = false;
  std::atomic<unsigned> currentIcon_{0};
};
