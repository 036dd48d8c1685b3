/*
 * Sorts a Boost error code by its category and turns it into a number and a text, using the
 * Winsock number where a mapping is found and the error's own value and message otherwise.
 */
#include "ErrorText.h"

#include <boost/asio/error.hpp>

#include "platform/errors.h"

namespace linegauge {

SocketError DescribeSocketError(const boost::system::error_code& error) {
  namespace ae = boost::asio::error;
  std::uint32_t number = 0;
  if (error.category() == boost::system::system_category()) {
    number = platform::WinsockFromErrno(error.value());
  } else if (error.category() == ae::get_netdb_category()) {
    switch (error.value()) {
      case ae::host_not_found: number = 11001; break;
      case ae::host_not_found_try_again: number = 11002; break;
      case ae::no_recovery: number = 11003; break;
      case ae::no_data: number = 11004; break;
      default: break;
    }
  } else if (error.category() == ae::get_addrinfo_category()) {
    // A port text that is not a service: WSATYPE_NOT_FOUND.
    if (error.value() == ae::service_not_found) return {10109, error.message()};
  }
  // Zero means that no mapping was found, so a netdb value outside the four cases falls through to
  // its own number and message.
  if (number != 0) return {static_cast<int>(number), platform::SystemMessage(number)};
  return {error.value(), error.message()};
}

}  // namespace linegauge
