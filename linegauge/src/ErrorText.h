// A socket error as the spec reports it: category -1000, the system error
// number and the system's text (Parts 9.2, 9.4, 9.5). System errors are given
// as their Winsock numbers with their texts (platform/errors, DESIGN.md 1);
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
