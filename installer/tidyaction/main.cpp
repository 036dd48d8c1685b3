// TidyAction: removes what the agent left behind at uninstall. Shows nothing;
// always exit code 0.

#include "installer/InstallerCommandLine.h"
#include "installer/tidyaction/TidyAction.h"

namespace {
const char kUsage[] =
    "Usage: TidyAction -deletedir FOLDER | -deleteapps | -deletereg\n"
    "Removes what the Quorlane Agent left behind when its package is purged:\n"
    "-deletedir FOLDER a folder and all in it (links are removed, never followed),\n"
    "-deleteapps the agent's data folder /var/lib/Coravel, -deletereg the agent's registry\n"
    "values and its task keys. It prints nothing and exits with status 0.\n"
    "  --help, -h   show this text      --version   show the version\n";
}  // namespace

int main(int argc, char** argv) {
  // Help and version are answered before the verb is looked at, so a command line that asks for
  // either deletes nothing.
  if (installer::AnswerHelpOrVersion(argc, argv, "TidyAction", kUsage)) return 0;
  const installer::VerbAndArgument command = installer::SplitCommandLine(argc, argv);
  if (command.verb == "-deletedir") {
    // This verb alone uses the argument; a folder given after one of the others has no effect,
    // since their targets are fixed.
    tidyaction::DeleteDir(command.argument);
  } else if (command.verb == "-deleteapps") {
    tidyaction::DeleteApps();
  } else if (command.verb == "-deletereg") {
    tidyaction::DeleteReg();
  }
  // A missing or unknown verb matches no branch and arrives here with nothing deleted.
  return 0;
}
