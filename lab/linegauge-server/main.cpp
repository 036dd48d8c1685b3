// linegauge-server: the lab speed-test server (see SpeedServer.h and Usage()).
#include <csignal>
#include <iostream>

#include <boost/asio/signal_set.hpp>

#include "SpeedServer.h"

int main(int argc, char** argv) {
  std::string error;
  auto options = labspeed::ParseOptions(argc, argv, error);
  if (!options) {
    if (!error.empty()) std::cerr << "linegauge-server: " << error << "\n";
    std::cerr << labspeed::Usage();
    return error.empty() ? 0 : 2;
  }
  try {
    boost::asio::io_context io(1);
    labspeed::Server server(io, *options);
    server.Start();
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& e, int) {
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
