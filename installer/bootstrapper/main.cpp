// QuorlaneBootstrapper: installs, starts, stops, removes and (as the service's
// failure action) restarts the agent's service. Shows nothing; always exit code 0.
#include "installer/InstallerCommandLine.h"
#include "installer/bootstrapper/Bootstrapper.h"

int main(int argc, char** argv) {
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
    bootstrapper::Restart();
  }
  return 0;
}
