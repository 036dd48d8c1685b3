// The command line of the installer's helpers: split at blanks, the first
// word is the verb, the other words joined again with single blanks are the
// argument (so a folder with blanks needs no quoting).
#pragma once
#include <string>

namespace installer {

struct VerbAndArgument {
  std::string verb;
  std::string argument;
};

VerbAndArgument SplitCommandLine(int argc, char** argv);

}  // namespace installer
