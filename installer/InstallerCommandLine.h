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

// "--help"/"-h" (the usage to standard output) or "--version" (the program's
// name and its version note) as the only argument: answered, true.
bool AnswerHelpOrVersion(int argc, char** argv, const char* program, const char* usage);

}  // namespace installer
