#include "installer/InstallerCommandLine.h"

#include <sstream>

namespace installer {

VerbAndArgument SplitCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
  std::istringstream words(line);
  VerbAndArgument result;
  words >> result.verb;
  for (std::string word; words >> word;) {
    if (!result.argument.empty()) result.argument += " ";
    result.argument += word;
  }
  return result;
}

}  // namespace installer
