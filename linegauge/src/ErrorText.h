// A socket error as the library reports it: category -1000, the system error
// number and the system's text. System errors are given
// as their Winsock numbers with their texts (platform/errors);
// Asio's own errors (end of file ...) keep Asio's number and message.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace linegauge {

struct SocketError {
  int code;
  std::string text;
};

SocketError DescribeSocketError(const boost::system::error_code& error);

}  // namespace linegauge
