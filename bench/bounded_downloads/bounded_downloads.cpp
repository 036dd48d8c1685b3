// What a web service's oversized answer costs the agent: for each kind of
// answer (update description, update file, configuration, gateway answer) the
// lab streams a body of BYTES (default 2 GiB) and the agent fetches it with
// the cap its caller uses. Printed per case: the result, the growth of the
// peak resident memory over the fetch, the most bytes the target file held
// while it ran and what is left on disk afterwards.
//
//   bounded-downloads [BYTES] [--uncapped]
//
// --uncapped fetches with a 4 GiB cap instead, for the cost without one.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "LabWebServices.h"
#include "agent/foundation/CIni.h"
#include "agent/maintenance/InstallSoftwareUpdate.h"
#include "agent/scheduler/CGatewayDetection.h"
#include "agent/server/CWebAccess.h"
#include "support/TempRoot.h"

namespace {

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  return static_cast<bool>(refs);
}

std::uint64_t SizeOn(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

struct Case {
  const char* name;
  const char* faultPath;  // URL-encoded endpoint (and file) the lab spoils
  std::uint64_t cap;
  bool toFile;
};

}  // namespace

int main(int argc, char** argv) {
  long long bytes = 2LL << 30;
  bool uncapped = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--uncapped") {
      uncapped = true;
    } else {
      bytes = std::atoll(argv[i]);
    }
  }
  testsupport::TempRoot root;
  ::setenv("QUORLANE_ROOT", root.path().c_str(), 1);
  servertest::LabWebServices lab(root.path());
  if (!lab.Started()) {
    std::fprintf(stderr, "the lab web services did not start\n");
    return 1;
  }
  // The spoiled answers replace files the services have.
  std::filesystem::create_directories(lab.DataFolder() + "/update");
  std::filesystem::create_directories(lab.DataFolder() + "/config");
  for (const char* file : {"/update/update.ini", "/update/QuorlaneAgent", "/config/AGC.bin"})
    testsupport::WriteFile(lab.DataFolder() + file, "[x]\n");
  if (!servertest::InstallAgentSalt()) {
    std::fprintf(stderr, "cannot write the salt\n");
    return 1;
  }
  const std::string target = root.Join("answer.bin");
  // The update file's cap is the size its signed entry states: an agent of 20 MB.
  const Case cases[] = {
      {"description", "/update", CSoftwareUpdate::kMaxDescriptionBytes, false},
      {"update file", "/update%3Ffilename%3DQuorlaneAgent", 20u << 20, true},
      {"configuration", "/config", CIni::kMaxFileBytes, false},
      {"gateway answer", "/gateway", CGatewayDetection::kMaxAnswerBytes, true},
  };
  std::printf("body_bytes=%lld cap=%s\n", bytes, uncapped ? "4GiB" : "caller's");
  for (const Case& c : cases) {
    lab.Control(std::string("/lab/fault?path=") + c.faultPath + "&stream=1&count=1&bytes=" + std::to_string(bytes));
    const std::uint64_t cap = uncapped ? (4ull << 30) : c.cap;
    const std::string url = c.name == std::string("update file") ? lab.Url("/update?filename=QuorlaneAgent")
                                                                 : lab.Url(c.faultPath);
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> diskPeak{0};
    std::thread watch([&] {
      while (running) {
        diskPeak = std::max<std::uint64_t>(diskPeak, SizeOn(target));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const long rssBefore = StatusKb("VmRSS:");
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    {
      CWebAccess::ResetMD5CheckForTests();
      CWebAccess web;
      std::string out;
      result = c.toFile ? web.DownloadFile(url, target, cap) : web.GetChecked(url, &out, cap);
    }
    const long peak = StatusKb("VmHWM:");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    watch.join();
    diskPeak = std::max<std::uint64_t>(diskPeak, SizeOn(target));
    std::printf("%-15s result=%d cap_bytes=%llu peak_rss_growth_kb=%ld disk_peak_bytes=%llu disk_after_bytes=%llu "
                "seconds=%.3f\n",
                c.name, result, static_cast<unsigned long long>(cap), peak - rssBefore,
                static_cast<unsigned long long>(diskPeak.load()), static_cast<unsigned long long>(SizeOn(target)),
                seconds);
    std::remove(target.c_str());
  }
  return 0;
}
