// A task section of a downloaded configuration: no value of its timing keys
// may crash the agent when the task reads them, and the retry delay stays
// within the configured bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/foundation/CUpdater.h"
#include "agent/scheduler/CScheduledTask.h"
#include "platform/debug_output.h"
#include "platform/file_io.h"

namespace {

class FuzzTask : public CScheduledTask {
 public:
  FuzzTask() : CScheduledTask("Fuzz", "Task.Fuzz") {}
  bool Execute(const std::string&, bool*) override { return true; }
};

// A temporary root of its own, so the configuration and the store are scratch files.
const std::string& ScratchRoot() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/timing-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    setenv("QUORLANE_ROOT", pattern.c_str(), 1);
    platform::SetDebugOutputSink([](const std::string&) {});
    static char removal[512];
    std::snprintf(removal, sizeof removal, "rm -rf '%s'", pattern.c_str());
    std::atexit([] { (void)!std::system(removal); });  // the string itself is gone by then
    return pattern;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScratchRoot();
  static CUpdater updater(ScratchRoot() + "/opt/QuorlaneAgent");
  const std::string section(reinterpret_cast<const char*>(data), size);
  if (!platform::WriteFileAtomically(CUpdater::ConfigFilePath(), "[Task.Fuzz]\n" + section)) return 0;
  if (Failed(updater.LoadConfiguration()) && !platform::CanOpenForReading(CUpdater::ConfigFilePath())) return 0;

  FuzzTask task;
  task.SetConfigSource(&updater);
  task.OnConfigLoaded();
  std::string errorText;
  task.ValidateConfig(&errorText);

  const int minimum = updater.GetInt("Task.Fuzz", "RetryDelayMin");
  const int maximum = updater.GetInt("Task.Fuzz", "RetryDelayMax");
  if (updater.GetInt("Task.Fuzz", "Type") != 0 && maximum > minimum &&
      (task.RetryDelay() < minimum || task.RetryDelay() >= maximum)) {
    __builtin_trap();
  }
  return 0;
}
