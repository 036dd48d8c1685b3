// The control handler's bookkeeping, without a service manager: session
// changes against the user-logged-on flag, and the controls it refuses.
#include "agent/app/CServiceImpl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/foundation/CConfigHandler.h"
#include "platform/sessions.h"
#include "support/TempRoot.h"

namespace {

class RecordingService : public CServiceImpl {
 public:
  void OnSessionLogon(const std::string& id) override { calls.push_back("logon " + id); }
  void OnSessionLogoff() override { calls.push_back("logoff"); }
  std::vector<std::string> calls;
};

TEST(ServiceImplControl, SessionChangesFollowTheLoggedOnFlag) {
  if (platform::sessions::LogindRuns()) GTEST_SKIP() << "expects no logind (its sessions would count)";
  testsupport::TempRoot root;
  RecordingService service;
  EXPECT_TRUE(service.UserLoggedOn()) << "the flag starts set";

  struct Step {
    std::uint32_t control;
    std::uint32_t event;
    std::uint32_t result;
    bool loggedOnAfter;
    std::vector<std::string> calls;
  };
  using S = CServiceImpl;
  const Step steps[] = {
      // The first logoff after the start is recorded.
      {S::kControlSessionChange, S::kSessionLogoff, 0, false, {"logoff"}},
      // A logoff without a logon seen does nothing.
      {S::kControlSessionChange, S::kRemoteDisconnect, 0, false, {"logoff"}},
      // A session nobody owns (unknown to the session list) is no logon.
      {S::kControlSessionChange, S::kSessionLogon, 0, false, {"logoff"}},
      // Lock and unlock change nothing.
      {S::kControlSessionChange, 7, 0, false, {"logoff"}},
      {S::kControlSessionChange, 8, 0, false, {"logoff"}},
      {S::kControlInterrogate, 0, 0, false, {"logoff"}},
      {99, 0, 120, false, {"logoff"}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(service.HandleControl(step.control, step.event, "c1"), step.result) << step.control;
    EXPECT_EQ(service.UserLoggedOn(), step.loggedOnAfter) << step.control << "/" << step.event;
    EXPECT_EQ(service.calls, step.calls) << step.control << "/" << step.event;
  }
}

TEST(ServiceImplControl, WithoutAServiceManagerByNameCallsFailWithTheBusError) {
  if (access("/run/dbus/system_bus_socket", F_OK) == 0) GTEST_SKIP() << "a system bus runs here";
  testsupport::TempRoot root;
  RecordingService service;
  std::uint32_t state = 0;
  EXPECT_EQ(service.StartServiceByName("quorlane_svc"), HResultFromWin32(2));
  EXPECT_EQ(service.StopServiceByName("quorlane_svc"), HResultFromWin32(2));
  EXPECT_EQ(service.QueryServiceStateByName("quorlane_svc", &state), HResultFromWin32(2));
}

}  // namespace
