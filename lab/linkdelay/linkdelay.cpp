// Holds every packet of one NFQUEUE for a fixed time (plus optional jitter)
// and drops a chosen share of them: the lab's stand-in for a delayed, lossy
// line where the kernel has no netem. Run it inside a router namespace and
// send the forwarded traffic to it with `iptables -A FORWARD -j NFQUEUE`.
//
//   linkdelay --queue N --delay-ms D [--jitter-ms J] [--loss-pct P] [--seed S]
//
// Prints "linkdelay ready queue N" once the queue is bound; SIGTERM or SIGINT
// releases every held packet and ends it.
// The libc network headers first: the kernel's netfilter header would redefine them.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#ifndef NF_ACCEPT
#define NF_DROP 0
#define NF_ACCEPT 1
#endif

namespace {

struct Options {
  unsigned queue = 0;
  double delayMs = 0;
  double jitterMs = 0;
  double lossPct = 0;
  unsigned seed = 1;
};

struct Held {
  std::uint64_t releaseNs;
  std::uint64_t order;  // arrival order keeps equal release times in sequence
  std::uint32_t id;
  bool operator>(const Held& other) const {
    return releaseNs != other.releaseNs ? releaseNs > other.releaseNs : order > other.order;
  }
};

struct State {
  Options options;
  std::mt19937_64 random;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
  std::uint64_t arrivals = 0;
  std::uint64_t dropped = 0;
  std::uint64_t released = 0;
};

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    char* end = nullptr;
    double number = std::strtod(value, &end);
    if (end == value || *end != '\0' || number < 0) return false;
    if (name == "--queue") {
      options->queue = static_cast<unsigned>(number);
    } else if (name == "--delay-ms") {
      options->delayMs = number;
    } else if (name == "--jitter-ms") {
      options->jitterMs = number;
    } else if (name == "--loss-pct") {
      if (number > 100) return false;
      options->lossPct = number;
    } else if (name == "--seed") {
      options->seed = static_cast<unsigned>(number);
    } else {
      return false;
    }
  }
  return true;
}

// One packet arrived: drop it now or hold it until its release time.
int OnPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
  auto* state = static_cast<State*>(context);
  nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (!header) return 0;
  const std::uint32_t id = ntohl(header->packet_id);
  ++state->arrivals;
  const Options& o = state->options;
  if (o.lossPct > 0 && std::uniform_real_distribution<double>(0, 100)(state->random) < o.lossPct) {
    ++state->dropped;
    return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
  }
  double delayMs = o.delayMs;
  if (o.jitterMs > 0) delayMs += std::uniform_real_distribution<double>(-o.jitterMs, o.jitterMs)(state->random);
  if (delayMs < 0) delayMs = 0;
  state->held.push({NowNs() + static_cast<std::uint64_t>(delayMs * 1e6), state->arrivals, id});
  return 0;
}

// Accepts every held packet whose time has come (all of them when `all`).
void ReleaseDue(nfq_q_handle* queue, State* state, bool all) {
  const std::uint64_t now = NowNs();
  while (!state->held.empty() && (all || state->held.top().releaseNs <= now)) {
    nfq_set_verdict(queue, state->held.top().id, NF_ACCEPT, 0, nullptr);
    state->held.pop();
    ++state->released;
  }
}

// Time until the next release, to the nanosecond: whole milliseconds would
// add up to a millisecond to every packet's delay.
timespec PollTimeout(const State& state) {
  std::uint64_t wait = 200000000;
  if (!state.held.empty()) {
    const std::uint64_t now = NowNs();
    const std::uint64_t due = state.held.top().releaseNs;
    wait = due <= now ? 0 : due - now;
  }
  return timespec{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  if (!ParseOptions(argc, argv, &state.options)) {
    std::fprintf(stderr,
                 "usage: linkdelay --queue N --delay-ms D [--jitter-ms J] [--loss-pct P] [--seed S]\n");
    return 2;
  }
  state.random.seed(state.options.seed);

  nfq_handle* handle = nfq_open();
  if (!handle) {
    std::perror("nfq_open");
    return 1;
  }
  nfq_q_handle* queue = nfq_create_queue(handle, static_cast<std::uint16_t>(state.options.queue), &OnPacket, &state);
  if (!queue) {
    std::perror("nfq_create_queue");
    nfq_close(handle);
    return 1;
  }
  // Only the metadata: the verdict never changes the packet.
  nfq_set_mode(queue, NFQNL_COPY_META, 0);
  // A shaped line at speed keeps thousands of packets in flight.
  nfq_set_queue_maxlen(queue, 65536);
  const int fd = nfq_fd(handle);
  int buffer = 8 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::printf("linkdelay ready queue %u\n", state.options.queue);
  std::fflush(stdout);

  std::vector<char> message(65536);
  while (!g_stop) {
    pollfd wait{fd, POLLIN, 0};
    const timespec timeout = PollTimeout(state);
    int ready = ppoll(&wait, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      std::perror("poll");
      break;
    }
    if (ready > 0) {
      // Read everything queued before releasing, so arrivals are stamped early.
      for (int batch = 0; batch < 256; ++batch) {
        ssize_t length = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
        if (length < 0) {
          if (errno == ENOBUFS) continue;  // the kernel dropped some: the line is overloaded
          break;
        }
        nfq_handle_packet(handle, message.data(), static_cast<int>(length));
      }
    }
    ReleaseDue(queue, &state, false);
  }
  ReleaseDue(queue, &state, true);
  std::fprintf(stderr, "linkdelay: %llu packets, %llu dropped, %llu released\n",
               static_cast<unsigned long long>(state.arrivals), static_cast<unsigned long long>(state.dropped),
               static_cast<unsigned long long>(state.released));
  nfq_destroy_queue(queue);
  nfq_close(handle);
  return 0;
}
