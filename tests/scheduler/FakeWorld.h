// The scheduler's surroundings for tests: an adapter library, resolver,
// gateway service and configuration update whose answers a test sets, and
// the tray's view of what the service sent.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/comms/CServiceComms.h"
#include "agent/scheduler/CScheduler.h"
#include "agent/server/DatabasePost.h"
#include "platform/text.h"

namespace schedulertest {

// The public fields are read when a callback runs, not when the environment is built, so a test
// can change an answer after the scheduler exists.
class FakeWorld {
 public:
  FakeWorld() {
    // The tap is set on the shared service object, so only one FakeWorld can listen at a time; the
    // destructor takes it off because it captures this.
    ServiceComms().SetSendTap([this](const std::u16string& message) {
      std::lock_guard<std::mutex> guard(lock_);
      sent_.push_back(platform::Utf16ToUtf8(message));
    });
  }
  ~FakeWorld() { ServiceComms().SetSendTap({}); }

  // The callbacks hold a pointer to this object, which must therefore outlive any scheduler given
  // the environment.
  CScheduler::Environment Environment() {
    CScheduler::Environment env;
    env.initialiseAdapters = [this] { return adapterAnswer; };
    env.uninitialiseAdapters = [] {};
    env.readAdapter = [this] { return adapter; };
    env.resolves = [this](const std::string& host) {
      std::lock_guard<std::mutex> guard(lock_);
      resolvedHost_ = host;
      return reachable.load();
    };
    env.detectGateway = [this](GatewayFacts* facts) {
      ++detections;
      // A failed detection is still counted, but leaves the facts and the results store as they
      // were.
      if (!gatewayWorks) return false;
      facts->agentId = agentId;
      facts->ispName = isp;
      // What the gateway service leaves in the results store.
      ResultsStore().SetCommonULong("agent_id", static_cast<std::uint32_t>(agentId), 1);
      ResultsStore().SetCommonText("isp", platform::Utf8ToUtf16(isp), kCommonText, 1);
      // Removing the entry matters: a country stored by an earlier detection would otherwise hide
      // that this answer has none.
      if (country.empty())
        ResultsStore().RemoveCommon("country");
      else
        ResultsStore().SetCommonText("country", platform::Utf8ToUtf16(country), kCommonText, 1);
      ResultsStore().SetCommonText("ip_address", u"192.0.2.13", kCommonText, 1);
      return true;
    };
    env.updateConfig = [this] {
      ++configUpdates;
      return configUpdateResult.load();
    };
    env.isInactive = [] { return false; };
    env.setIdentity = [](long, long) {};
    env.tickMs = [this] { return tick.load(); };
    // Zero load stays below the test configuration's idle limits of 50 and 1024, so the machine
    // looks idle.
    env.sampleCpu = [] { return 0; };
    env.sampleNic = [](const std::string&) { return 0L; };
    return env;
  }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> guard(lock_);
    sent_.clear();
  }
  bool WasSent(const std::string& message) {
    // Searches a copy from Sent, which takes the lock itself; holding the non-recursive mutex here
    // as well would deadlock. Only a complete message matches.
    for (const std::string& m : Sent())
      if (m == message) return true;
    return false;
  }
  std::string ResolvedHost() {
    std::lock_guard<std::mutex> guard(lock_);
    return resolvedHost_;
  }

  std::string adapterAnswer;  // empty: an interface was found
  AdapterFacts adapter{100000000, "q13eth0", "Ethernet", "10.13.0.2", "10.13.0.1", ""};
  // Atomic so that a test can switch it while another thread asks; the plain strings and agentId
  // should be set while no detection is running.
  std::atomic<bool> reachable{true};
  std::atomic<bool> gatewayWorks{true};
  std::string isp = "Lab ISP";
  std::string country = "GB";
  long agentId = 4711;
  std::atomic<HRESULT> configUpdateResult{S_OK};
  std::atomic<int> detections{0};
  std::atomic<int> configUpdates{0};
  // Stands still until a test moves it, so elapsed time is under the test's control.
  std::atomic<std::uint64_t> tick{1000};

 private:
  std::mutex lock_;
  std::vector<std::string> sent_;
  std::string resolvedHost_;
};

}  // namespace schedulertest
