// The post-update swap in a process of its own, for the tests:
//   swap_step_child kill STEP INDEX FOLDER   swaps from FOLDER and dies by SIGKILL at that step
//                                            ("backing-up", "replacing", "replaced", "reverting";
//                                            INDEX -1 is the journal write, else after that file)
//   swap_step_child run FOLDER LOGFOLDER [SERVICE]
//                                            the whole "sw_update" run from FOLDER, for that service
//   swap_step_child detach PROGRAM ARGS...   starts PROGRAM as the update starts the swap, then stays 120 s
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/app/CServiceImpl.h"
#include "agent/app/UpdateSwap.h"
#include "agent/foundation/CRegHelper.h"
#include "platform/clock.h"
#include "platform/process_control.h"

namespace {

class NamedService : public CServiceImpl {
 public:
  explicit NamedService(std::string name) : name_(std::move(name)) {}
  std::string GetServiceName() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
  // Without a name the service manager knows no service: the path without one.
  NamedService service(argc == 5 && std::strcmp(argv[1], "run") == 0 ? argv[4] : "");
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "run") == 0) {
    CUpdateSwap swap(service, argv[2]);
    swap.SetLogFolder(argv[3]);
    CUpdateSwap::Timing timing;
    timing.instanceEndMs = 20000;
    swap.SetTiming(timing);
    return swap.RunPostUpdate() == S_OK ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "detach") == 0) {
    std::uint32_t error = 0;
    if (!platform::process::StartDetached(std::vector<std::string>(argv + 2, argv + argc), true, nullptr, &error))
      return 3;
    platform::SleepMs(120000);
    return 0;
  }
  if (argc != 5 || std::strcmp(argv[1], "kill") != 0) return 2;
  const char* names[] = {"backing-up", "replacing", "replaced", "reverting"};
  int step = -1;
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(argv[2], names[i]) == 0) step = i;
  }
  if (step < 0) return 2;
  const int index = std::atoi(argv[3]);
  CUpdateSwap swap(service, argv[4]);
  swap.SetStepHook([step, index](CUpdateSwap::Step at, int fileIndex) {
    if (static_cast<int>(at) == step && fileIndex == index) raise(SIGKILL);
  });
  swap.SetLogFolder(argv[4]);
  return swap.SwapUpdatedFiles(false) ? 0 : 1;
}
