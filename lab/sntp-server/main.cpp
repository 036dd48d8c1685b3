// Lab SNTP responder: answers client requests on a chosen address and port
// with its own clock shifted by an offset, or misbehaves on request. Prints
// "listening udp ADDR:PORT" once ready and "request from ADDR:PORT" for every
// request it reads (IPv6 as "[ADDR]:PORT"); SIGTERM or SIGINT stops it
// ("stopped"). --bind takes IPv4 or IPv6; "::" answers both families. Each
// answer leaves from the address its request was sent to.
//
//   sntp-server [--bind ADDR] [--port N] [--offset SECONDS] [--stratum N]
//               [--mode N] [--delay-ms N] [--length N] [--wrong-originate]
//               [--zero-transmit] [--silent]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "AnswerDatagram.h"
#include "ListenAddress.h"

namespace {

struct Options {
  std::string bind = "127.0.0.1";
  int port = 0;
  double offset = 0;
  int stratum = 2;
  int mode = 4;
  int delayMs = 0;
  int length = 48;
  bool wrongOriginate = false;
  bool zeroTransmit = false;
  bool silent = false;
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

constexpr std::uint64_t kSeconds1900To1970 = 2208988800ULL;

// The server's clock, shifted by the offset, as an NTP timestamp.
std::uint64_t ShiftedNow(double offset) {
  using namespace std::chrono;
  const double now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1e9 + offset;
  const double seconds = std::floor(now);
  const auto whole = static_cast<std::uint64_t>(static_cast<std::int64_t>(seconds) + static_cast<std::int64_t>(kSeconds1900To1970));
  const auto fraction = static_cast<std::uint64_t>((now - seconds) * 4294967296.0);
  return (whole << 32) | (fraction & 0xFFFFFFFFULL);
}

void Put(unsigned char* at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value & 0xFF);
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--wrong-originate") o->wrongOriginate = true;
    else if (a == "--zero-transmit") o->zeroTransmit = true;
    else if (a == "--silent") o->silent = true;
    else if (!value(&v)) return false;
    else if (a == "--bind") o->bind = v;
    else if (a == "--port") o->port = std::atoi(v);
    else if (a == "--offset") o->offset = std::atof(v);
    else if (a == "--stratum") o->stratum = std::atoi(v);
    else if (a == "--mode") o->mode = std::atoi(v);
    else if (a == "--delay-ms") o->delayMs = std::atoi(v);
    else if (a == "--length") o->length = std::atoi(v);
    else return false;
  }
  return o->length >= 0 && o->length <= 68 && o->port >= 0 && o->port <= 65535;
}

// The answer to one request: timestamps from the shifted clock, the
// request's transmit time echoed as the originate time, unless a fault
// switch says otherwise.
void Answer(int fd, const Options& o, const unsigned char* request, const lab::DatagramEnds& client,
            std::uint64_t received) {
  if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
  unsigned char answer[68] = {};
  answer[0] = static_cast<unsigned char>((0 << 6) | (3 << 3) | (o.mode & 7));
  answer[1] = static_cast<unsigned char>(o.stratum);
  answer[2] = request[2];
  answer[3] = 0xEC;  // precision
  std::memcpy(answer + 24, request + 40, 8);
  if (o.wrongOriginate) answer[31] ^= 0x5A;
  Put(answer + 16, received);  // reference time
  Put(answer + 32, received);
  Put(answer + 40, o.zeroTransmit ? 0 : ShiftedNow(o.offset));
  lab::SendAnswer(fd, answer, static_cast<size_t>(o.length), client);
}

}  // namespace

#ifndef QUORLANE_VERSION
#define QUORLANE_VERSION "0"
#endif

int main(int argc, char** argv) {
  Options o;
  static const char kUsage[] =
      "usage: sntp-server [--bind ADDR] [--port N] [--offset SECONDS] [--stratum N] [--mode N]\n"
      "                   [--delay-ms N] [--length N] [--wrong-originate] [--zero-transmit] [--silent]\n"
      "  --bind ADDR  IPv4 or IPv6 address to answer on (default 127.0.0.1; \"::\" both families)\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("sntp-server %s\n", QUORLANE_VERSION);
      return 0;
    }
  }
  if (!Parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  sockaddr_storage address{};
  socklen_t addressSize = 0;
  if (!lab::ParseListenAddress(o.bind, static_cast<unsigned short>(o.port), &address, &addressSize)) {
    std::fprintf(stderr, "sntp-server: --bind takes an IPv4 or IPv6 address, not '%s'\n", o.bind.c_str());
    return 2;
  }
  int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !lab::PrepareListenSocket(fd, o.bind) ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), addressSize) != 0 || !lab::AskForDestination(fd)) {
    std::perror("sntp-server: bind");
    return 1;
  }
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("listening udp %s\n", lab::ListenText(o.bind, lab::PortOf(reinterpret_cast<sockaddr*>(&address))).c_str());
  std::fflush(stdout);

  while (!g_stop) {
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, 200) <= 0) continue;
    unsigned char request[512];
    lab::DatagramEnds client;
    const ssize_t got = lab::ReceiveDatagram(fd, request, sizeof request, &client);
    if (got <= 0) continue;
    const std::uint64_t received = ShiftedNow(o.offset);
    std::printf("request from %s length %zd mode %d\n",
                lab::EndpointText(reinterpret_cast<const sockaddr*>(&client.peer)).c_str(), got,
                got > 0 ? request[0] & 7 : -1);
    std::fflush(stdout);
    if (o.silent || got < 48) continue;
    Answer(fd, o, request, client, received);
  }
  close(fd);
  std::printf("stopped\n");
  return 0;
}
