// The library's runtime and payload signatures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>

#include "IOServicePool.h"
#include "Logging.h"
#include "MMTimer.h"
#include "Protocol.h"
#include "Signature.h"
#include "support/TempRoot.h"

namespace {

using namespace linegauge;
namespace gr = boost::gregorian;

// Exercises the runtime parts around a speed test: session log, debug trace, pool of I/O services,
// millisecond timers and payload signatures. Log and trace tests write into a temporary folder and
// read the file back as text once the writer is closed. The log, the trace and the process-wide
// pool are shared by the whole process, so their tests stop or reset them before ending. Timer
// tests use real sleeps and therefore accept a range.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened gives an empty string, so a missing log shows up as a failed
  // comparison.
  text << in.rdbuf();
  return text.str();
}

// Owns a folder for one test and deletes it with its contents on leaving the scope, also when an
// ASSERT returns early.
class TempFolder {
 public:
  TempFolder() {
    // The process id keeps parallel test processes apart, and the clock count separates folders
    // made within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("linegauge-runtime-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(LineGaugeSessionLog, FileNameCarriesTheDate) {
  EXPECT_EQ(Logging::PathFor("/opt/q", gr::date(2009, 3, 7)), "/opt/q/Speed_Test_Log_2009-Mar-07.log");
}

TEST(LineGaugeSessionLog, LivesInTheDataFolderNotBesideTheExecutable) {
  testsupport::TempRoot root;
  // The default folder follows the temporary root, so the expected path is built from that root
  // rather than written out.
  EXPECT_EQ(Logging::DefaultFolder(), root.Join("var/lib/Coravel"));
}

TEST(LineGaugeSessionLog, LinesAndClosing) {
  TempFolder temp;
  Logging& log = Logging::Instance();
  // Set before Open, so that the log file is created in the temporary folder.
  log.SetFolderForTest(temp.Path());
  log.Write("between tests: dropped");  // closed: no effect, no failure
  log.Open();
  ASSERT_TRUE(log.Enabled());
  log.Write("Starting Test");
  // The message brings two line feeds and Write adds its own, hence the three at the end of the
  // pattern below.
  log.Write("Test Complete\n\n");
  // A test on 2009-Mar-12 deletes the log named for 2009-Mar-07, and only it.
  const std::string fiveDaysAgo = Logging::PathFor(temp.Path(), gr::date(2009, 3, 7));
  const std::string sixDaysAgo = Logging::PathFor(temp.Path(), gr::date(2009, 3, 6));
  // The unnamed stream closes at the end of the statement, so the file is complete before the log
  // looks for it.
  std::ofstream(fiveDaysAgo) << "old";
  std::ofstream(sixDaysAgo) << "older";
  // The date passed in picks the file to delete: 12 minus 5 days is 7 March. The file of 6 March
  // stays, so this is a match on one name and not a sweep of everything older.
  log.CloseAsOf(gr::date(2009, 3, 12));
  EXPECT_FALSE(log.Enabled());
  log.Write("after the test: dropped");
  EXPECT_FALSE(std::filesystem::exists(fiveDaysAgo));
  EXPECT_TRUE(std::filesystem::exists(sixDaysAgo));

  // The log's own file is named for the real current day, not for the date given to CloseAsOf.
  const std::string text = ReadText(Logging::PathFor(temp.Path(), gr::day_clock::local_day()));
  // The fraction is optional because the time text leaves it out when a line falls on an exact
  // second.
  const std::regex line(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? : Starting Test\n)"
                        R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? : Test Complete\n\n\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The log object outlives this test, so it must not keep pointing at a folder about to be
  // deleted.
  log.SetFolderForTest("");
}

TEST(LineGaugeSessionLog, LogTimeHasNoFractionAtAnExactSecond) {
  // The log's time text is Boost's simple form; check the form on fixed times.
  namespace pt = boost::posix_time;
  EXPECT_EQ(SimpleTimeText(pt::ptime(gr::date(2009, 3, 7), pt::seconds(30))), "2009-Mar-07 00:00:30");
  // The fraction is padded to six digits: 120 microseconds become .000120.
  EXPECT_EQ(SimpleTimeText(pt::ptime(gr::date(2009, 3, 7), pt::seconds(30) + pt::microseconds(120))),
            "2009-Mar-07 00:00:30.000120");
}

TEST(LineGaugeDebugOut, TruncatesAndWritesLines) {
  TempFolder temp;
  const std::string path = temp.Path() + "/trace.txt";
  // Start must discard this line; the comparison below would fail if the trace were appended.
  std::ofstream(path) << "previous content\n";
  DebugOut::Instance().Write("before start: dropped");
  DebugOut::Instance().Start(path);
  DebugOut::Instance().Write("one");
  DebugOut::Instance().Write("two");
  // Stopping comes before reading, so both lines have reached the file.
  DebugOut::Instance().Stop();
  DebugOut::Instance().Write("after stop: dropped");
  EXPECT_EQ(ReadText(path), "one\ntwo\n");
  DebugOut::Instance().Start(temp.Path() + "/no/such/folder/trace.txt");  // cannot open: tracing stays off
  DebugOut::Instance().Write("x");
  DebugOut::Instance().Stop();
}

TEST(LineGaugeIOServicePool, HandsOutServicesRoundRobin) {
  IOServicePool pool(6);
  std::vector<std::size_t> order;
  for (int i = 0; i < 8; ++i) order.push_back(pool.NextIndex());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 0, 1}));
  // Next and NextIndex advance the same counter. Eight calls ended on index 1, so the following
  // service is number 2.
  EXPECT_EQ(&pool.Next(), &pool.At(2));
}

TEST(LineGaugeIOServicePool, RunsUntilStoppedAndJoinsItsThreads) {
  IOServicePool pool(3);
  std::atomic<int> ran{0};
  std::set<std::thread::id> threads;
  std::mutex lock;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(pool.At(static_cast<std::size_t>(i)), [&] {
      // The handlers run on different threads at once, and the set is not safe for concurrent
      // inserts without the lock.
      std::lock_guard<std::mutex> guard(lock);
      threads.insert(std::this_thread::get_id());
      // Only the last handler stops the pool, from inside a pool thread. Stopping after the first
      // could leave the other handlers unrun.
      if (++ran == 3) pool.Stop();
    });
  }
  pool.Run(nullptr);
  EXPECT_EQ(ran.load(), 3);
  // Each service has its own thread, and the caller of Run only waits: its id is not in the set.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(LineGaugeIOServicePool, HandlerExceptionIsRethrownAfterTheThreadsEnd) {
  IOServicePool pool(2);
  std::atomic<bool> notified{false};
  // An exception leaving a thread's function would end the process, so the pool has to catch it
  // there and carry it to the caller of Run.
  boost::asio::post(pool.At(0), [] { throw std::runtime_error("handler failed"); });
  try {
    // Run calls this when a handler fails. Stopping the pool here lets the other service's thread
    // end, after which Run can rethrow.
    pool.Run([&] {
      notified = true;
      pool.Stop();
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
  EXPECT_TRUE(notified.load());
}

TEST(LineGaugeIOServicePool, ProcessWidePoolIsCreatedOnce) {
  IOServicePool::Create(4);
  IOServicePool* first = IOServicePool::Get();
  ASSERT_NE(first, nullptr);
  IOServicePool::Create(9);  // a second create only logs
  EXPECT_EQ(IOServicePool::Get(), first);
  // Still 4 and not 9: the second Create neither replaces nor resizes the pool.
  EXPECT_EQ(first->Size(), 4);
  // Clears the process-wide pointer, so later tests do not inherit this pool.
  IOServicePool::Destroy();
  EXPECT_EQ(IOServicePool::Get(), nullptr);
}

TEST(LineGaugeCMMTimer, CountsMilliseconds) {
  CMMTimer timer;
  EXPECT_FALSE(timer.Running());
  EXPECT_EQ(timer.Counter(), 0);
  timer.Start();
  EXPECT_TRUE(timer.Running());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  timer.Stop();
  const int counted = timer.Counter();
  // The bounds are wide around 200 ms because sleeps and ticks depend on the scheduler.
  EXPECT_GE(counted, 150);
  EXPECT_LE(counted, 260);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(timer.Counter(), counted);  // no tick after Stop returned
  timer.Start();
  // A restart carries on from the old count and records it as the base instead of going back to 0.
  EXPECT_EQ(timer.Base(), counted);
  timer.SetCounter(0);
  timer.Stop();
}

struct CountingListener : CMMTimerListener {
  int calls = 0;
  void OnTimer(CMMTimer&) override { ++calls; }
};

TEST(LineGaugeCMMTimer, NotifiesListeners) {
  CMMTimer timer;
  CountingListener a, b;
  timer.AddListener(&a);
  timer.AddListener(&b);
  // Called directly on a timer that was never started, so no tick can add to the count and exactly
  // 1 is expected.
  timer.Notify();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
}

TEST(LineGaugeCHiResTimer, StartsAtSystemTimeAndStepsByOneMillisecond) {
  CHiResTimer clock;
  EXPECT_EQ(clock.Mode(), 3);
  const std::uint64_t first = clock.Now();
  ASSERT_NE(first, 0u);  // running when the constructor returns
  // Subtracted as signed numbers, because the clock may be ahead of the system time and an
  // unsigned difference would wrap.
  const std::int64_t offset = static_cast<std::int64_t>(SystemFileTime()) - static_cast<std::int64_t>(first);
  // File time has steps of 100 ns, so 200'000 steps are 20 ms, and the 10'000 below are 1 ms.
  EXPECT_LT(std::llabs(offset), 200'000LL);  // within 20 ms of the system time
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::uint64_t later = clock.Now();
  EXPECT_GT(later, first);
  EXPECT_EQ((later - first) % 10'000, 0u);  // whole milliseconds
}

TEST(LineGaugeSignature, Kinds) {
  TestParameters p;
  p.SetSignatureType(TestParameters::NONE);
  auto none = MakeSignature(p);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Name(), "NONE");
  EXPECT_EQ(none->Length(), 64512u);

  p.SetSignatureType(TestParameters::SEQUENCE);
  p.SetTestFlowRate({200, 20});
  auto sequence = MakeSignature(p);
  ASSERT_TRUE(sequence);
  EXPECT_EQ(sequence->Name(), "SEQUENCE");
  // The length comes from the first number of the flow rate, 200, not from the fixed 64512 of the
  // other kinds.
  EXPECT_EQ(sequence->Length(), 200u);

  // A value outside the known kinds gives an empty result rather than an exception, so callers
  // must check it before use.
  p.SetSignatureType(static_cast<TestParameters::SignatureType_T>(7));
  EXPECT_FALSE(MakeSignature(p));
}

TEST(LineGaugeSignature, KontikiHeader) {
  const unsigned char header[26] = {2,   5,  4,   0,   60,  90,  77, 101, 115, 115, 97, 103, 101,
                                    32,  116, 97, 114, 103, 101, 116, 61, 0x94, 90,  66, 66,  80};
  // Two objects are needed: one alone could show the fixed header but not that the rest differs
  // between signatures.
  SignatureKontiki a, b;
  EXPECT_EQ(a.Name(), "KONTIKI");
  EXPECT_EQ(a.Length(), 64512u);
  EXPECT_EQ(std::memcmp(a.Data(), header, 26), 0);
  EXPECT_EQ(std::memcmp(b.Data(), header, 26), 0);
  // The text fills bytes 4 to 20, which leaves five of the 26 header bytes behind it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.Data()) + 4, 17), "<ZMessage target=");
  EXPECT_NE(std::memcmp(a.Data() + 26, b.Data() + 26, 64512 - 26), 0);  // the rest is random
}

}  // namespace
