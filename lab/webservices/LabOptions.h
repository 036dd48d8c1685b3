// Command line of the lab web services.
#pragma once
#include <string>

struct LabOptions {
  std::string bind = "127.0.0.1";
  int port = 0;             // 0: any free port
  int httpsPort = -1;       // -1: no https listener
  std::string certFile;     // PEM certificate chain for https
  std::string keyFile;      // PEM private key for https
  std::string dataFolder;   // request database and served files
  std::string saltFile;     // the salt shared with the agents
  bool requireDigest = false;
  std::string isp = "Lab ISP";
  std::string country = "GB";
  long profile = 0;
  long firstAgentId = 1000;
};

// False with a message in `error` when the command line is not usable.
bool ParseLabOptions(int argc, char** argv, LabOptions* options, std::string* error);
std::string LabUsage();
