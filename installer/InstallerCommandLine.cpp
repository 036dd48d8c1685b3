/*
 * Joins the arguments into one line and splits it at white space again to get verb and argument; a
 * lone help or version option is answered separately.
 */
#include "installer/InstallerCommandLine.h"

#include <cstdio>
#include <sstream>

#include "platform/version_info.h"

namespace installer {

VerbAndArgument SplitCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
  std::istringstream words(line);
  VerbAndArgument result;
  words >> result.verb;
  // Runs of blanks shrink to one, even inside a quoted argument: "/opt/My  App" becomes "/opt/My
  // App".
  for (std::string word; words >> word;) {
    if (!result.argument.empty()) result.argument += " ";
    result.argument += word;
  }
  return result;
}

bool AnswerHelpOrVersion(int argc, char** argv, const char* program, const char* usage) {
  if (argc != 2) return false;
  const std::string arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage, stdout);
    return true;
  }
  if (arg == "--version") {
    std::printf("%s %s\n", program, platform::OwnVersion().c_str());
    return true;
  }
  return false;
}

}  // namespace installer
