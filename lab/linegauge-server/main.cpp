// linegauge-server: the lab speed-test server (see SpeedServer.h and Usage()).
#include <csignal>
#include <iostream>

#include <boost/asio/signal_set.hpp>

#include "SpeedServer.h"

#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "0"
#endif

int main(int argc, char** argv) {
  // Questions about the program, answered on standard output.
  for (int i = 1; i < argc; ++i) {
    // This scan runs before ParseOptions, so --help or --version wins wherever it stands, even
    // beside an option that would be refused.
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << labspeed::Usage();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "linegauge-server " << QUORLANE_VERSION << "\n";
      return 0;
    }
  }
  std::string error;
  auto options = labspeed::ParseOptions(argc, argv, error);
  if (!options) {
    if (!error.empty()) std::cerr << "linegauge-server: " << error << "\n";
    std::cerr << labspeed::Usage();
    // No options and no message means there was nothing to complain of, so usage alone counts as
    // success; a message gives 2, while an exception at run time gives 1.
    return error.empty() ? 0 : 2;
  }
  try {
    boost::asio::io_context io(1);
    labspeed::Server server(io, *options);
    server.Start();
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& e, int) {
      // A cancelled wait also calls the handler, with an error set, and must not stop the server.
      if (e) return;
      server.Stop();
      io.stop();
    });
    io.run();
    server.Shutdown();
    std::cout << "linegauge-server stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "linegauge-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
