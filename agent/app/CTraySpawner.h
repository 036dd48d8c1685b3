// Starts the tray application as the user of a login session: once in the
// active console session when the service starts, and in each new session
// at logon (also one that logged on before the service followed logons).
// Only graphical sessions of users get one, and each session one at most.
// Under systemd a tray is a service of its own in the user's slice, so the
// service's sandbox does not reach it and the user's end stops it; elsewhere
// it is a child process. The trays it started are followed until they end and
// ended when their session goes.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent/foundation/CReporter.h"
#include "platform/sessions.h"

class CTraySpawner : public CReporter {
 public:
  // How long a new session may take to show its display (its leader is
  // still setting up its environment when logind announces it).
  static constexpr std::uint32_t kDisplayWaitMs = 10000;
  static constexpr std::uint32_t kPollMs = 250;
  static constexpr std::uint32_t kReapPollMs = 1000;

  // `app` logs the application's lines; `program` is started with `argument`.
  CTraySpawner(const CReporter& app, std::string program, std::string argument);
  // Stops the worker; trays already started keep running.
  ~CTraySpawner() override;
  CTraySpawner(const CTraySpawner&) = delete;
  CTraySpawner& operator=(const CTraySpawner&) = delete;

  // The tray in the active console session, now; its outcome logged by the application.
  bool SpawnAtStart();
  // Queued for the worker: a tray in the new session, once its display is
  // known, unless the session already got one from this spawner.
  void OnSessionLogon(const std::string& sessionId);
  // Queued for the worker: the trays started in that session are ended.
  void OnSessionRemoved(const std::string& sessionId);
  // The process most recently started (0 when none).
  pid_t LastTray() const;

  // Starts the program as the token's user; with no token, as the user of the
  // active console session. Failures are logged as "Error condition N" lines.
  // `unit` gets the tray's unit ("" for a child process).
  bool RunAsUser(const platform::sessions::SessionToken* token, pid_t* pid, std::uint32_t* error,
                 std::string* unit = nullptr);

  // "quorlane_tray-<session>-<service pid>-<n>.service": a tray's unit under systemd.
  static std::string TrayUnitName(const std::string& sessionId, unsigned number);

 private:
  struct Pending {
    std::string sessionId;
    std::uint64_t deadlineMs;
  };
  struct Tray {
    std::string sessionId;
    std::string unit;  // "" for a child process
  };
  // The tray in a transient service of the user's slice; false when systemd
  // cannot be asked (then the tray becomes a child process).
  bool StartInUserSlice(const platform::sessions::SessionToken& token, pid_t* pid, std::uint32_t* error,
                        std::string* unit);
  void StartWorker();
  void Loop();
  // True when the session is settled: started, skipped or gone.
  bool TryLogon(const Pending& pending);
  // A user's graphical session; otherwise logged and false.
  bool WorthATray(const platform::sessions::SessionToken& token, bool waitedEnough);
  void Track(pid_t pid, const std::string& sessionId, const std::string& unit);
  bool Ended(pid_t pid, const Tray& tray);
  void ReapEnded();
  void EndTraysOf(const std::string& sessionId);

  const CReporter& app_;
  const std::string program_;
  const std::string argument_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool newWork_ = false;
  std::deque<Pending> pending_;
  std::deque<std::string> removed_;
  std::map<pid_t, Tray> trays_;  // started and not yet seen ending
  // Sessions a tray was started in (or tried), until they end: a session
  // announced twice (at logon and as present at the start) gets one tray.
  std::set<std::string> served_;
  std::atomic<unsigned> unitsStarted_{0};
  pid_t lastTray_ = 0;
  std::thread worker_;
};
