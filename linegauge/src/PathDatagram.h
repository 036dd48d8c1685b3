// Datagram sizes that fit the path: a datagram larger than the route's MTU
// travels as IP fragments, and one lost fragment loses the whole datagram
// (a 64,512-byte datagram is 44 fragments: on a line with 1% loss most of
// them never arrive).
#pragma once

#include <cstddef>

#include <boost/asio/ip/udp.hpp>

namespace linegauge {

// The largest UDP payload the connected `socket` can send unfragmented (the
// route's MTU less the IP and UDP headers), at most `limit`.
std::size_t PathDatagramSize(boost::asio::ip::udp::socket& socket, std::size_t limit);
// The same towards `peer`, for a socket that sends to many peers.
std::size_t PathDatagramSizeTo(const boost::asio::ip::udp::endpoint& peer, std::size_t limit);

}  // namespace linegauge
