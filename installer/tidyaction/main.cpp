// TidyAction: removes what the agent left behind at uninstall. Shows nothing;
// always exit code 0.
#include "installer/InstallerCommandLine.h"
#include "installer/tidyaction/TidyAction.h"

int main(int argc, char** argv) {
  const installer::VerbAndArgument command = installer::SplitCommandLine(argc, argv);
  if (command.verb == "-deletedir") {
    tidyaction::DeleteDir(command.argument);
  } else if (command.verb == "-deleteapps") {
    tidyaction::DeleteApps();
  } else if (command.verb == "-deletereg") {
    tidyaction::DeleteReg();
  }
  return 0;
}
