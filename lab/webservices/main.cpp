// Lab web services: plays the operator's services on loopback for tests, the
// demo and benchmarks. Prints "listening http <addr>:<port>" (and https) once
// ready; SIGTERM or SIGINT stops it cleanly.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "ListenAddress.h"
#include "lab/webservices/LabOptions.h"
#include "lab/webservices/LabServices.h"

#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "0"
#endif

namespace {

// Fills salt with the file's raw bytes, so a trailing newline counts as part of it. An empty file
// is refused just like one that cannot be opened.
bool ReadSalt(const std::string& path, std::string* salt) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  salt->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !salt->empty();
}

// "::" takes IPv4 as well, whatever the system's default for IPv6 sockets.
int Bind(httplib::Server& server, const std::string& address, int port) {
  // Must come before the bind, which creates the socket and runs this callback on it. The callback
  // replaces httplib's own, hence the explicit call to the default options.
  server.set_socket_options([address](socket_t fd) {
    httplib::default_socket_options(fd);
    lab::PrepareListenSocket(fd, address);
  });
  // Port 0 lets the system choose. Either way the result is the port really bound, or negative on
  // failure.
  if (port == 0) return server.bind_to_any_port(address);
  return server.bind_to_port(address, port) ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Questions about the program, answered on standard output.
  for (int i = 1; i < argc; ++i) {
    // This pass runs before parsing, so --help works even beside invalid options and without a
    // salt file.
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << LabUsage();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "lab-webservices " << QUORLANE_VERSION << "\n";
      return 0;
    }
  }
  LabOptions options;
  std::string error;
  if (!ParseLabOptions(argc, argv, &options, &error)) {
    std::cerr << "lab-webservices: " << error << "\n" << LabUsage();
    return 2;
  }
  std::string salt;
  if (!ReadSalt(options.saltFile, &salt)) {
    std::cerr << "lab-webservices: cannot read the salt file " << options.saltFile << "\n";
    return 2;
  }
  std::error_code folderError;
  std::filesystem::create_directories(options.dataFolder, folderError);
  // Shared by both servers and declared before them, so it is destroyed after them.
  LabState state(options, salt);
  if (!state.store.Open(options.dataFolder + "/lab-webservices.db", &error)) {
    std::cerr << "lab-webservices: cannot open the request database: " << error << "\n";
    return 2;
  }

  // Signals are taken by one waiting thread, never by the server threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // New threads inherit this mask, so it has to be set before the listener threads start; sigwait
  // also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server http;
  RegisterServices(http, state);
  int httpPort = Bind(http, options.bind, options.port);
  if (httpPort < 0) {
    std::cerr << "lab-webservices: cannot listen on " << options.bind << ":" << options.port << "\n";
    return 1;
  }

  std::unique_ptr<httplib::SSLServer> https;
  int httpsPort = -1;
  // A negative port means no HTTPS; 0 takes any free port.
  if (options.httpsPort >= 0) {
    https = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    if (!https->is_valid()) {
      std::cerr << "lab-webservices: cannot use the certificate " << options.certFile << "\n";
      return 1;
    }
    RegisterServices(*https, state);
    httpsPort = Bind(*https, options.bind, options.httpsPort);
    if (httpsPort < 0) {
      std::cerr << "lab-webservices: cannot listen on https port " << options.httpsPort << "\n";
      return 1;
    }
  }

  // listen_after_bind blocks, so each server gets its own thread. Binding happened above, where a
  // failure can still simply return 1.
  std::thread httpThread([&] { http.listen_after_bind(); });
  std::thread httpsThread;
  if (https) httpsThread = std::thread([&] { https->listen_after_bind(); });
  std::printf("listening http %s\n", lab::ListenText(options.bind, static_cast<unsigned short>(httpPort)).c_str());
  if (https)
    std::printf("listening https %s\n", lab::ListenText(options.bind, static_cast<unsigned short>(httpsPort)).c_str());
  // Into a pipe stdout is fully buffered; unflushed, the ready lines would stay unseen while main
  // waits for a signal.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Comes before the joins, because a listener returns only once its workers have finished their
  // requests.
  state.faults.StopDelays();
  http.stop();
  if (https) https->stop();
  httpThread.join();
  // Without HTTPS this thread was never started, and joining it would throw.
  if (httpsThread.joinable()) httpsThread.join();
  std::printf("stopped\n");
  return 0;
}
