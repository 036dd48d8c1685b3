// QuorlaneBootstrapper: installs, starts, stops, removes and (as the service's
// failure action) restarts the agent's service. Shows nothing; always exit code 0.

#include "installer/InstallerCommandLine.h"
#include "installer/bootstrapper/Bootstrapper.h"

namespace {
const char kUsage[] =
    "Usage: QuorlaneBootstrapper -install FOLDER | -installquiet FOLDER | -start | -stop | -remove | -restart\n"
    "Installs, starts, stops and removes the Quorlane Agent's service quorlane_svc; the\n"
    "package's scripts run it. -install FOLDER installs the agent of FOLDER as the service\n"
    "(with a tray for each desktop session), -installquiet the same without trays;\n"
    "-restart is the service's failure action (it sets \"ServiceRestart\" and starts it).\n"
    "It prints nothing and exits with status 0; what it did is in the agent's log.\n"
    "  --help, -h   show this text      --version   show the version\n";
}  // namespace

// Verbs are compared exactly, case included. An unknown or missing verb does nothing and still
// ends with 0, so a calling script cannot tell it from a verb that ran.
int main(int argc, char** argv) {
  // Answered before any verb is looked at. With a second argument, as in "--help -start", this
  // declines and "--help" becomes a verb that matches nothing.
  if (installer::AnswerHelpOrVersion(argc, argv, "QuorlaneBootstrapper", kUsage)) return 0;
  // A folder may arrive in pieces: -install /opt/My App gives the argument "/opt/My App". The
  // verbs without a folder ignore the argument.
  const installer::VerbAndArgument command = installer::SplitCommandLine(argc, argv);
  if (command.verb == "-install") {
    bootstrapper::Install(command.argument, "-service");
  } else if (command.verb == "-installquiet") {
    // The agent started with "-svc" starts no tray applications.
    bootstrapper::Install(command.argument, "-svc");
  } else if (command.verb == "-start") {
    bootstrapper::Start();
  } else if (command.verb == "-stop") {
    bootstrapper::Stop();
  } else if (command.verb == "-remove") {
    bootstrapper::Remove();
  } else if (command.verb == "-restart") {
    // Takes no folder from the command line, because Restart uses the folder of the running
    // program.
    bootstrapper::Restart();
  }
  return 0;
}
