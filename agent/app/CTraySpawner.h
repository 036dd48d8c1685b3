// Starts the tray application as the user of a login session: once in the
// active console session when the service starts, and in each new session
// at logon. Only graphical sessions of users get one. The trays it started
// are reaped when they end and ended when their session goes.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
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
  // Queued for the worker: a tray in the new session, once its display is known.
  void OnSessionLogon(const std::string& sessionId);
  // Queued for the worker: the trays started in that session are ended.
  void OnSessionRemoved(const std::string& sessionId);
  // The process most recently started (0 when none).
  pid_t LastTray() const;

  // Starts the program as the token's user; with no token, as the user of the
  // active console session. Failures are logged as "Error condition N" lines.
  bool RunAsUser(const platform::sessions::SessionToken* token, pid_t* pid, std::uint32_t* error);

 private:
  struct Pending {
    std::string sessionId;
    std::uint64_t deadlineMs;
  };
  void StartWorker();
  void Loop();
  // True when the session is settled: started, skipped or gone.
  bool TryLogon(const Pending& pending);
  // A user's graphical session; otherwise logged and false.
  bool WorthATray(const platform::sessions::SessionToken& token, bool waitedEnough);
  void Track(pid_t pid, const std::string& sessionId);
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
  std::map<pid_t, std::string> trays_;  // started and not yet reaped, with their session
  pid_t lastTray_ = 0;
  std::thread worker_;
};
