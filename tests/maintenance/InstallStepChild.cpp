// Installs a configuration candidate and dies by SIGKILL at the named step:
// "candidate", "validated", "backup" or "installed". QUORLANE_ROOT holds the
// configuration in use.
#include <signal.h>

#include <cstring>
#include <string>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CUpdater.h"
#include "agent/maintenance/CConfigUpdate.h"
#include "platform/file_io.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using Step = CConfigUpdate::InstallStep;
  const char* names[] = {"candidate", "validated", "backup", "installed"};
  const Step steps[] = {Step::CandidateWritten, Step::Validated, Step::BackupWritten, Step::Installed};
  Step dieAt = Step::CandidateWritten;
  bool known = false;
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(argv[1], names[i]) == 0) {
      dieAt = steps[i];
      known = true;
    }
  }
  std::string body;
  if (!known || !platform::ReadWholeFile(argv[2], &body)) return 2;

  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
  CUpdater updater("/nonexistent/QuorlaneAgent");
  if (updater.LoadConfiguration() != S_OK) return 3;
  CConfigUpdate update(&updater);
  update.SetStepHook([dieAt](Step step) {
    if (step == dieAt) raise(SIGKILL);
  });
  return update.InstallNewConfig(body) == S_OK ? 0 : 4;
}
