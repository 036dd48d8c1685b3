/*
 * Turns the command line into LabOptions in one pass, taking a value after each flag but
 * --require-digest, then checks what only the whole line can show; on failure the options may be
 * partly filled.
 */
#include "lab/webservices/LabOptions.h"

#include <cstdlib>
#include <string_view>

namespace {

bool ToLong(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "80x" stops at the x and fails, though 80 has been stored by
  // then.
  return end && *end == '\0';
}

std::string DefaultSaltFile() {
  const char* root = std::getenv("QUORLANE_ROOT");
  // An unset or empty variable gives /etc/quorlane/salt, and so does "/"; "/srv/lab/" gives
  // /srv/lab/etc/quorlane/salt, without a doubled slash.
  std::string base = root && *root ? root : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/etc/quorlane/salt";
}

}  // namespace

std::string LabUsage() {
  return "usage: lab-webservices [--bind ADDR] [--port N] [--https-port N --cert PEM --key PEM]\n"
         "                       --data FOLDER [--salt-file FILE] [--require-digest]\n"
         "                       [--isp NAME] [--country CODE] [--profile N] [--first-agent-id N]\n";
}

bool ParseLabOptions(int argc, char** argv, LabOptions* options, std::string* error) {
  // Set first so that --salt-file can replace it.
  options->saltFile = DefaultSaltFile();
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--require-digest") {
      options->requireDigest = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = "missing value after " + std::string(flag);
      return false;
    }
    std::string value = argv[++i];
    long number = 0;
    // Worked out for each value but tested only by the flags that need a number. When such a test
    // fails, the chain runs on to its last branch, so --port 70000 is reported as a bad option.
    bool numeric = ToLong(value, &number);
    if (flag == "--bind") {
      // "[::1]" as in a URL; the listener takes the bare address.
      options->bind = value.size() >= 2 && value.front() == '[' && value.back() == ']'
                          ? value.substr(1, value.size() - 2)
                          : value;
    }
    else if (flag == "--port" && numeric && number >= 0 && number <= 65535) options->port = static_cast<int>(number);
    else if (flag == "--https-port" && numeric && number >= 0 && number <= 65535) options->httpsPort = static_cast<int>(number);
    else if (flag == "--cert") options->certFile = value;
    else if (flag == "--key") options->keyFile = value;
    else if (flag == "--data") options->dataFolder = value;
    else if (flag == "--salt-file") options->saltFile = value;
    else if (flag == "--isp") options->isp = value;
    else if (flag == "--country") options->country = value;
    else if (flag == "--profile" && numeric) options->profile = number;
    else if (flag == "--first-agent-id" && numeric && number > 0) options->firstAgentId = number;
    else {
      *error = "bad option " + std::string(flag) + " " + value;
      return false;
    }
  }
  if (options->dataFolder.empty()) {
    *error = "--data is required";
    return false;
  }
  // Port 0 asks for https too, since only a negative number means none.
  if (options->httpsPort >= 0 && (options->certFile.empty() || options->keyFile.empty())) {
    *error = "--https-port needs --cert and --key";
    return false;
  }
  return true;
}
