// The working-set trim: clean pages of code and constants leave the resident
// set and come back on use; what the process wrote stays as written.
#include "platform/working_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Initialised data of the test program: a private, written page of its file.
int g_written = 1;

// The resident kB of file pages ("RssFile") of this process.
std::uint64_t ResidentFileKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssFile:", 0) == 0) return std::stoull(line.substr(8));
  return 0;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square : Shape {
  int Sides() const override { return 4; }
};

TEST(WorkingSet, TrimDropsCleanFilePagesAndKeepsWhatWasWritten) {
  *static_cast<volatile int*>(&g_written) = 4242;
  std::ostringstream text;
  text << "warm " << 3.5 << ' ' << std::string(100, 'x').size();
  ASSERT_EQ("warm 3.5 100", text.str());

  // A second thread runs library code (and the clock) while the trims run.
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread busy([&] {
    while (!stop) {
      std::ostringstream out;
      out << std::chrono::steady_clock::now().time_since_epoch().count() % 7;
      if (out.str().size() == 1) ++rounds;
    }
  });
  const std::uint64_t fileBefore = ResidentFileKb();
  platform::working_set::TrimResult result;
  for (int i = 0; i < 20; ++i) result = platform::working_set::Trim();
  const std::uint64_t fileAfter = ResidentFileKb();
  stop = true;
  busy.join();

  EXPECT_GT(rounds.load(), 0);
  EXPECT_GT(result.residentBeforeKb, 0u);
  EXPECT_LT(fileAfter, fileBefore) << "no code page left the resident set";
  EXPECT_EQ(4242, *static_cast<volatile int*>(&g_written)) << "a written page was dropped";
  // Code, constants, virtual calls and relocated pointers all work again.
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  std::function<int(int)> twice = [](int v) { return 2 * v; };
  EXPECT_EQ(8, twice(shape->Sides()));
  std::ostringstream again;
  again << "warm " << 3.5 << ' ' << std::string(100, 'x').size();
  EXPECT_EQ("warm 3.5 100", again.str());
}

}  // namespace
