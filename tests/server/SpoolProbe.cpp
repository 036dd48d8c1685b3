// A short-lived agent for the spool tests that need a process of their own:
//   spool_probe repost URL          one re-post run of the spool
//   spool_probe outage URL SETS     SETS test sets posted (each after its re-post run), then one re-post run
//   spool_probe set URL USER_URL N [user]   one test set numbered N (after its re-post run), then one re-post run
// With SPOOL_PROBE_KILL_AT=TEXT the probe kills itself (SIGKILL) on the first log
// line holding TEXT, so a test can end it at a given step of a post.
// The configuration is the data folder's; the log goes to standard error and
// each outcome to standard output. With SPOOL_PROBE_TMPFS=BYTES the spool folder
// is first covered by a tmpfs of that size in a mount namespace of the probe.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/foundation/CUpdater.h"
#include "agent/server/CResultsPoster.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr int kSkip = 77;
const char* const kRetryNames[] = {"NothingQueued", "Reposted", "Failed", "Unreadable"};
const char* const kPostNames[] = {"Posted", "Queued", "TooLong", "QueueFailed"};

bool SmallDisk(const char* bytes) {
  const std::string folder = CResultsPoster::SpoolFolder();
  std::filesystem::create_directories(folder);
  const std::string options = std::string("size=") + bytes;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    std::printf("skip: no tmpfs of my own (%s)\n", std::strerror(errno));
    return false;
  }
  return true;
}

// A set of about 6 kB, so a few of them fill a small disk.
void FillSet(int number) {
  ResultsStore().SetResult("session", 1, "agent_id", u"4714", false);
  ResultsStore().SetResult("session", 1, "agent_session_id", platform::Utf8ToUtf16("4714." + std::to_string(number)),
                           false);
  ResultsStore().SetResultLong("session", 1, "set_no", number, false);
  ResultsStore().SetResult("session", 1, "pad", std::u16string(6000, u'p'), false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string verb = argv[1];
  const std::string url = argv[2];
  if (const char* tmpfs = std::getenv("SPOOL_PROBE_TMPFS"); tmpfs && !SmallDisk(tmpfs)) return kSkip;
  if (const char* killAt = std::getenv("SPOOL_PROBE_KILL_AT")) {
    static const std::string text = killAt;
    platform::SetDebugOutputSink([](const std::string& line) {
      std::fputs(line.c_str(), stderr);
      if (line.find(text) != std::string::npos) ::raise(SIGKILL);
    });
  }
  if (Updater().LoadConfiguration() != 0) std::printf("no configuration\n");

  CResultsPoster poster;
  poster.SetAttemptPauseMs(10);
  if (verb == "outage" && argc > 3) {
    for (int set = 1; set <= std::atoi(argv[3]); ++set) {
      poster.RetryQueuedResults(url);
      FillSet(set);
      const std::time_t now = platform::ProcessClock().Now();
      std::printf("set %d %s\n", set, kPostNames[static_cast<int>(poster.PostResults(url, "", false, now, now))]);
      std::fflush(stdout);
    }
  }
  if (verb == "set" && argc > 4) {
    poster.RetryQueuedResults(url);
    const int number = std::atoi(argv[4]);
    FillSet(number);
    const bool user = argc > 5 && std::string(argv[5]) == "user";
    const std::time_t now = platform::ProcessClock().Now();
    const auto outcome = poster.PostResults(url, argv[3], user, now, now);
    std::printf("set %d %s\n", number, kPostNames[static_cast<int>(outcome)]);
    std::fflush(stdout);
  }
  std::printf("repost %s\n", kRetryNames[static_cast<int>(poster.RetryQueuedResults(url))]);
  std::size_t left = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(CResultsPoster::SpoolFolder(), error)) {
    if (entry.is_regular_file()) ++left;
  }
  std::printf("left %zu\n", left);
  return 0;
}
