/*
 * Runs the test framework with scripted modules in place of real measurements and checks what it
 * leaves in the results store, the log, the messages to the tray and the speed history. A test
 * registers modules, writes a configuration and calls RunAll; the framework then walks the modules
 * in registration order and runs the instances whose sections apply. Run notes its call before it
 * acts out its step, so the tests can compare which instances ran with the rows and the session
 * summary. A module must be selected before it is registered wherever a configuration section is
 * to match it, because the number it gets there is part of the section name.
 */
#include "agent/measure/CTestFramework.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "MeasureFixture.h"
#include "agent/comms/CServiceComms.h"
#include "agent/measure/AddressFamily.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/measure/SpeedHistory.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"

namespace {

using measuretest::MeasureFixture;

// A module whose instances do what the test scripts: return a record, throw,
// or act on the channel while running.
class FakeModule : public CTestModule {
 public:
  // The defaults describe a plain success without traffic, so a test scripts just the instances
  // that must differ.
  struct Step {
    bool done = true;
    TestRecord record;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::function<void()> during;  // runs inside Run (throw, post a message ...)
  };

  // The base name is widened character by character, which holds for plain ASCII names such as
  // these. The default description has a %d that the instance number fills.
  FakeModule(const char* base, const char16_t* description = u"Running %d")
      : CTestModule(base, std::u16string(u"Name of ") + std::u16string(base, base + std::char_traits<char>::length(base)),
                    description) {}

  // The three lists are filled before the step acts, so an instance that throws still shows up in
  // them. Each list gets one entry per call, and thus the same index in all three means the same
  // run.
  bool Run(int instance, std::uint64_t* sent, std::uint64_t* received, TestRecord* record) override {
    runs.push_back(instance);
    families.push_back(static_cast<int>(Family()));
    newSets.push_back(StartsNewSet(instance));
    // The text names the instance that filled the row, which lets a test see how instances map to
    // rows. The digit is built by adding to '0', so it is right for instances 0 to 9.
    ResultsStore().SetResult(GetName(false), ResultRow(instance), "test", u"instance " + std::u16string(1, u'0' + instance), false);
    // The framework hands over zeroed counters and record.
    EXPECT_EQ(0u, *sent);
    EXPECT_EQ(0u, *received);
    EXPECT_EQ(0, record->errorCode);
    EXPECT_EQ(0.0, record->result[0].average);
    // Asking count first keeps a lookup from adding an entry for an unscripted instance.
    Step step = steps.count(instance) ? steps[instance] : Step{};
    // This comes before the outputs are assigned: if it throws, the caller's counters and record
    // keep the zeros they came with.
    if (step.during) step.during();
    *sent = step.sent;
    *received = step.received;
    *record = step.record;
    return step.done;
  }
  void Cancel() override { ++cancels; }

  // Keyed by instance number. An instance that runs once per address family plays the same step in
  // both passes.
  std::map<int, Step> steps;
  std::vector<int> runs;
  std::vector<int> families;  // 4 or 6, per run
  std::vector<bool> newSets;  // StartsNewSet per run
  int cancels = 0;
};

// The middle member of result[1] is doubled so that a mix-up of the maximum with the other figures
// shows. With r2 of 4 and 8 the summary must give a minimum of 4, an average of 6 and a maximum of
// 16.
TestRecord Figures(double r1, double r2 = 0, std::uint32_t flags = 0) {
  TestRecord record;
  record.result[0] = {r1, r1, r1};
  record.result[1] = {r2, r2 * 2, r2};
  record.flags = flags;
  return record;
}

// The figures stay zero, so a failure wrongly folded into a summary would pull its minimum down to
// 0.
TestRecord Failure(std::int32_t code, std::uint32_t flags = 0) {
  TestRecord record;
  record.errorCode = code;
  record.flags = flags;
  return record;
}

class TestFrameworkTest : public MeasureFixture {
 protected:
  // The return value and allDone say different things: a failed instance leaves the return value
  // true but allDone false, while a cancel makes the return value false.
  bool RunAll(const std::string& context = "isp-a") {
    return framework.RunTests(context, &sent, &received, &allDone);
  }
  double Summary(const std::string& column) { return CellDouble("session", 1, column); }
  // Selects the modules with 1, 2, ... in that order and registers them.
  void Use(std::initializer_list<FakeModule*> modules) {
    // The position becomes the number in the section names: the second module passed here reads
    // [Test.X.2.1], [Test.X.2.2] and so on. A configuration has to use the same order as the call
    // to Use.
    int k = 0;
    for (FakeModule* module : modules) {
      module->Select(++k);
      framework.Register(module);
    }
  }

  CTestFramework framework;
  // Both counters start at 1, so a test that expects 0 proves that RunTests set them rather than
  // left them alone.
  std::uint64_t sent = 1;
  std::uint64_t received = 1;
  bool allDone = false;
};

// A refused second Select leaves the first number in place, and Reset drops it so that the module
// can be selected again. The name without the number stays the same throughout; it is the one that
// result tables go by.
TEST(TestModuleTest, SelectResetAndNames) {
  FakeModule module("Test.DNS");
  EXPECT_EQ("Test.DNS", module.GetName(true));
  EXPECT_TRUE(module.Select(2));
  EXPECT_FALSE(module.Select(3)) << "a kind takes part once";
  EXPECT_EQ("Test.DNS.2", module.GetName(true));
  EXPECT_EQ("Test.DNS", module.GetName(false));
  EXPECT_EQ("Test.DNS.2.7", module.Section(7));
  EXPECT_EQ(u"Running 7", module.Description(7));
  module.Reset();
  EXPECT_EQ("Test.DNS", module.GetName(true));
  EXPECT_TRUE(module.Select(4));
}

// The section for instance 1 exists but has no MaxDuration, and that alone makes it count as
// missing. With nothing run, the summary still gets its columns, filled with zeros, and allDone is
// true.
TEST_F(TestFrameworkTest, MissingFirstInstanceWritesAnEmptySummary) {
  FakeModule dns("Test.DNS");
  Use({&dns});
  WriteConfig("[Test.DNS.1.1]\nResolveHost=x\n");
  EXPECT_TRUE(RunAll());
  EXPECT_TRUE(dns.runs.empty());
  EXPECT_TRUE(allDone);
  EXPECT_EQ(0u, sent);
  EXPECT_EQ(0u, received);
  for (const char* prefix : {"min_", "max_", "avg_"}) {
    for (const char* suffix : {"_result1", "_result2", "_result3"}) {
      std::string column = std::string(prefix) + "Test.DNS" + suffix;
      EXPECT_EQ("0.000000", Cell("session", 1, column)) << column;
    }
  }
  EXPECT_EQ("0", Cell("session", 1, "err_Test.DNS"));
  EXPECT_EQ("0", Cell("session", 1, "flags_Test.DNS"));
  EXPECT_NE(std::string::npos, Log().find("New test registered: Test.DNS.1"));
}

// A foreign context skips one instance and the search goes on, whereas a missing MaxDuration ends
// it. Instance 5 has a duration and no context, so it would run if instance 4 did not stop the
// module first.
TEST_F(TestFrameworkTest, ContextSkipsOtherProvidersAndTheFirstGapEnds) {
  FakeModule ping("Test.Ping");
  Use({&ping});
  WriteConfig(
      "[Test.Ping.1.1]\nMaxDuration=100\nContext=isp-b\n"
      "[Test.Ping.1.2]\nMaxDuration=100\nContext=isp-a\n"
      "[Test.Ping.1.3]\nMaxDuration=100\nContext=ISP-A\n"
      "[Test.Ping.1.4]\nServer=x\n"
      "[Test.Ping.1.5]\nMaxDuration=100\n");
  ASSERT_TRUE(RunAll("isp-a"));
  EXPECT_EQ(std::vector<int>{2}, ping.runs) << "3 differs in case, 4 has no MaxDuration and ends the module";
  EXPECT_NE(std::string::npos, Log().find("Test.Ping.1.2 valid for this users context"));
}

// Ping succeeds with 10 and 20 around a failure, so its average is 30 / 2 = 15; counting the
// failure as a zero would give 10. HTTP has no success at all, which covers the average over
// nothing.
TEST_F(TestFrameworkTest, SummaryFoldsSuccessesAndKeepsFailuresOutOfTheFigures) {
  FakeModule ping("Test.Ping");
  FakeModule http("Test.HTTP");
  Use({&ping, &http});
  WriteConfig(
      "[Test.Ping.1.1]\nMaxDuration=1\n[Test.Ping.1.2]\nMaxDuration=1\n[Test.Ping.1.3]\nMaxDuration=1\n"
      "[Test.HTTP.2.1]\nMaxDuration=1\n[Test.HTTP.2.2]\nMaxDuration=1\n");
  // Two speed-test-sized transfers: the totals must not wrap at 32 bits.
  ping.steps[1] = {true, Figures(10, 4, 1), 3'000'000'000ull, 4'000'000'000ull, {}};
  ping.steps[2] = {false, Failure(10060, 4), 5, 7, {}};
  ping.steps[3] = {true, Figures(20, 8), 3'000'000'000ull, 4'000'000'000ull, {}};
  http.steps[1] = {false, Failure(12029), 0, 0, {}};
  http.steps[2] = {false, Failure(404, 1), 0, 0, {}};

  ASSERT_TRUE(RunAll());
  // RunAll returned true because the set ran to its end; allDone is false because three of the
  // instances reported that they were not done.
  EXPECT_FALSE(allDone);
  // The bytes of the failed ping count as well: 3,000,000,000 + 5 + 3,000,000,000 sent, and
  // likewise 7 in the received total.
  EXPECT_EQ(6'000'000'005ull, sent);
  EXPECT_EQ(8'000'000'007ull, received);

  EXPECT_EQ(10, Summary("min_Test.Ping_result1"));
  EXPECT_EQ(20, Summary("max_Test.Ping_result1"));
  EXPECT_EQ(15, Summary("avg_Test.Ping_result1"));
  EXPECT_EQ(4, Summary("min_Test.Ping_result2"));
  EXPECT_EQ(16, Summary("max_Test.Ping_result2"));
  EXPECT_EQ(6, Summary("avg_Test.Ping_result2"));
  EXPECT_EQ(0, Summary("max_Test.Ping_result3"));
  // The flags 1, 4 and 0 of the three instances combine to 5.
  EXPECT_EQ("5", Cell("session", 1, "flags_Test.Ping")) << "a failing instance still adds its flags";
  EXPECT_EQ("0", Cell("session", 1, "err_Test.Ping")) << "a successful instance clears the error";

  EXPECT_EQ(0, Summary("avg_Test.HTTP_result1"));
  EXPECT_EQ("404", Cell("session", 1, "err_Test.HTTP")) << "the last error";
  EXPECT_EQ("1", Cell("session", 1, "flags_Test.HTTP"));
}

TEST_F(TestFrameworkTest, StampsRowsWithTimesIdentityAndDbEntries) {
  // The address of this local clock is handed over, so it must live as long as the framework reads
  // the time in this test.
  platform::ManualClock wall(1700000000);  // 2023-11-14 22:13:20 UTC
  platform::SetProcessClock(&wall);
  // One hour on top of 22:13:20 gives the 23:13:20 expected in gmt_time, so a row stamped from the
  // raw clock would fail.
  ProcessCorrectedClock().SetOffset(3600);
  ResultsStore().SetCommonText("agent_id", u"4711", kCommonText, 0);
  ResultsStore().SetCommonText("agent_session_id", u"s-99", kCommonText, 0);
  FakeModule dns("Test.DNS");
  Use({&dns});
  WriteConfig(
      "[Test.DNS.1.1]\nMaxDuration=1\nDBEntry1=server:london\nDBEntry2=nocolon\nDBEntry3=site:a:b\n"
      "[Test.DNS.1.2]\nMaxDuration=1\nDBEntry1=first:1\nDBEntry3=third:3\n");
  ASSERT_TRUE(RunAll());
  EXPECT_EQ("london", Cell("Test.DNS", 1, "server"));
  // The key ends at the first colon, so "site:a:b" gives the column site the value "a:b".
  EXPECT_EQ("a:b", Cell("Test.DNS", 1, "site")) << "a value without a colon is skipped, the next is read";
  EXPECT_EQ("", Cell("Test.DNS", 1, "nocolon"));
  EXPECT_EQ("1", Cell("Test.DNS", 2, "first"));
  // Instance 2 has no DBEntry2, so reading stops there and DBEntry3 is not reached. In instance 1
  // that entry is present but malformed, which does not stop the reading.
  EXPECT_EQ("", Cell("Test.DNS", 2, "third")) << "an empty key ends the entries";
  for (int row : {1, 2}) {
    EXPECT_EQ("4711", Cell("Test.DNS", row, "agent_id"));
    EXPECT_EQ("s-99", Cell("Test.DNS", row, "agent_session_id"));
    EXPECT_EQ("2023-11-14 23:13:20", Cell("Test.DNS", row, "gmt_time")) << "the corrected clock";
    // The value depends on the time zone of the machine, so just its length is checked: 19
    // characters, as in "2023-11-14 23:13:20".
    EXPECT_EQ(19u, Cell("Test.DNS", row, "local_time").size());
  }
}

// A missing setting and "4" both plan IPv4 and differ only in present. Blanks around the value and
// its case do not matter. A bad value yields no families but still counts as present.
TEST(AddressFamilyTest, ParsesTheSetting) {
  using platform::IpFamily;
  struct Case {
    const char* value;
    std::vector<IpFamily> families;
    bool present;
    bool valid;
  };
  const Case cases[] = {
      {"", {IpFamily::V4}, false, true},      {"4", {IpFamily::V4}, true, true},
      {"6", {IpFamily::V6}, true, true},      {" Both ", {IpFamily::V4, IpFamily::V6}, true, true},
      {"v6", {}, true, false},                {"46", {}, true, false},
      {"4,6", {}, true, false},
  };
  for (const Case& c : cases) {
    const measure::FamilyPlan plan = measure::ParseAddressFamily(c.value);
    EXPECT_EQ(c.families, plan.families) << c.value;
    EXPECT_EQ(c.present, plan.present) << c.value;
    EXPECT_EQ(c.valid, plan.valid) << c.value;
  }
}

// An instance set to both takes two rows and shifts the later ones: instance 2 fills rows 2 and 3,
// instance 3 row 4, the refused instance 4 row 5 and instance 5 row 6.
TEST_F(TestFrameworkTest, AddressFamilyMeasuresEachFamilyInARowOfItsOwn) {
  FakeModule ping("Test.Ping");
  Use({&ping});
  WriteConfig(
      "[Test.Ping.1.1]\nMaxDuration=1\n"
      "[Test.Ping.1.2]\nMaxDuration=1\nAddressFamily=both\n"
      "[Test.Ping.1.3]\nMaxDuration=1\nAddressFamily=6\n"
      "[Test.Ping.1.4]\nMaxDuration=1\nAddressFamily=7\n"
      "[Test.Ping.1.5]\nMaxDuration=1\nAddressFamily=4\n");
  ASSERT_TRUE(RunAll());
  EXPECT_EQ((std::vector<int>{1, 2, 2, 3, 5}), ping.runs) << "the bad setting's instance is not run";
  EXPECT_EQ((std::vector<int>{4, 4, 6, 6, 4}), ping.families);
  EXPECT_EQ((std::vector<bool>{false, false, false, false, false}), ping.newSets)
      << "the IPv6 pass of an instance continues its set";
  // Each pass that ran reported success, so it is the refused instance that makes this false.
  EXPECT_FALSE(allDone);

  struct Row {
    int row;
    const char* test;
    const char* family;
  };
  // Row 1 has no family because its section has no AddressFamily, although it ran over IPv4 like
  // row 6. Row 5 has no test text since Run was not called for it.
  for (const Row& r : {Row{1, "instance 1", ""}, Row{2, "instance 2", "4"}, Row{3, "instance 2", "6"},
                       Row{4, "instance 3", "6"}, Row{5, "", ""}, Row{6, "instance 5", "4"}}) {
    EXPECT_EQ(r.test, Cell("Test.Ping", r.row, "test")) << "row " << r.row;
    EXPECT_EQ(r.family, Cell("Test.Ping", r.row, "ip_family")) << "row " << r.row;
  }
  EXPECT_EQ("10047", Cell("Test.Ping", 5, "status"));
  EXPECT_NE(std::string::npos, Log().find("Test.Ping.1.4: AddressFamily must be 4, 6 or both"));
  EXPECT_NE("", Cell("Test.Ping", 5, "gmt_time")) << "the refused instance still has a stamped row";

  ASSERT_TRUE(RunAll());
  // The first set made five runs, so index 5 is the first run of the second set.
  EXPECT_TRUE(ping.newSets[5]) << "the next run of the set starts a new set";
}

// The configuration lists DNS first on purpose: the order of registration decides, not that of the
// sections. Instance names carry the selection number, display names do not.
TEST_F(TestFrameworkTest, RunsInListOrderAndTellsTheTray) {
  FakeModule speed("Test.Speed", u"Speed %d now");
  FakeModule dns("Test.DNS", u"");
  Use({&speed, &dns});
  std::vector<std::string> order;
  speed.steps[1].during = [&] { order.push_back("speed"); };
  dns.steps[1].during = [&] { order.push_back("dns"); };
  WriteConfig("[Test.DNS.2.1]\nMaxDuration=1\n[Test.Speed.1.1]\nMaxDuration=1\n[Test.Speed.1.2]\nMaxDuration=1\n");

  std::vector<std::string> names;
  framework.GetInstanceNames(&names);
  EXPECT_EQ((std::vector<std::string>{"Test.Speed.1", "Test.DNS.2"}), names);
  std::vector<std::u16string> display;
  framework.GetDisplayNames(&display);
  EXPECT_EQ((std::vector<std::u16string>{u"Name of Test.Speed", u"Name of Test.DNS"}), display);

  ASSERT_TRUE(RunAll());
  EXPECT_EQ((std::vector<std::string>{"speed", "dns"}), order);
  EXPECT_EQ((std::vector<std::u16string>{u"PERFORMING_TEST Test.Speed.1", u"TEST_STATUS Speed 1 now",
                                         u"PERFORMING_TEST Test.Speed.1", u"TEST_STATUS Speed 2 now",
                                         u"PERFORMING_TEST Test.DNS.2"}),
            Sent())
      << "no status message for a module without description";
}

// The cancel is posted from inside the second of three instances. That instance finishes and
// enters the average, (10 + 30) / 2 = 20, while instance 3 and the DNS module are not started.
TEST_F(TestFrameworkTest, CancelStopsAfterTheRunningInstance) {
  FakeModule ping("Test.Ping");
  FakeModule dns("Test.DNS");
  Use({&ping, &dns});
  WriteConfig(
      "[Test.Ping.1.1]\nMaxDuration=1\n[Test.Ping.1.2]\nMaxDuration=1\n[Test.Ping.1.3]\nMaxDuration=1\n"
      "[Test.DNS.2.1]\nMaxDuration=1\n");
  ping.steps[1] = {true, Figures(10), 0, 0, {}};
  ping.steps[2] = {true, Figures(30), 0, 0, [] { ServiceComms().PostLocal(u"CANCEL_TEST"); }};

  EXPECT_FALSE(RunAll());
  EXPECT_EQ((std::vector<int>{1, 2}), ping.runs);
  EXPECT_EQ(1, ping.cancels) << "the running instance hears the cancel";
  EXPECT_TRUE(dns.runs.empty());
  EXPECT_EQ(20, Summary("avg_Test.Ping_result1")) << "the cancelled instance still counts";
  // An empty cell differs from the "0" that a module without instances writes, so this shows that
  // the DNS summary was skipped altogether.
  EXPECT_EQ("", Cell("session", 1, "err_Test.DNS")) << "later modules write nothing";

  // The flag belongs to one run: the next run starts afresh.
  ping.steps[2].during = {};
  EXPECT_TRUE(RunAll());
  EXPECT_EQ(1u, dns.runs.size());
}

// An exception ends its own module but not the set, and RunTests still returns true. What the
// module gathered before the throw is kept: the HTTP average of 5 comes from instance 1 alone.
TEST_F(TestFrameworkTest, ThrowingModuleLosesItsInstancesOthersGoOn) {
  FakeModule first("Test.HTTP");
  FakeModule second("Test.DNS");
  FakeModule third("Test.Ping");
  Use({&first, &second, &third});
  WriteConfig(
      "[Test.HTTP.1.1]\nMaxDuration=1\n[Test.HTTP.1.2]\nMaxDuration=1\n[Test.HTTP.1.3]\nMaxDuration=1\n"
      "[Test.DNS.2.1]\nMaxDuration=1\n[Test.DNS.2.2]\nMaxDuration=1\n"
      "[Test.Ping.3.1]\nMaxDuration=1\n");
  first.steps[1] = {true, Figures(5), 0, 0, {}};
  first.steps[2].during = [] { throw std::runtime_error("page parser broke"); };
  // An int is not derived from std::exception, so a handler for that type alone would let it
  // escape.
  second.steps[1].during = [] { throw 42; };
  third.steps[1] = {true, Figures(7), 0, 0, {}};

  EXPECT_TRUE(RunAll());
  EXPECT_EQ((std::vector<int>{1, 2}), first.runs);
  EXPECT_EQ(std::vector<int>{1}, second.runs);
  EXPECT_EQ(std::vector<int>{1}, third.runs);
  EXPECT_EQ(5, Summary("avg_Test.HTTP_result1"));
  EXPECT_EQ(7, Summary("avg_Test.Ping_result1"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Test Test.HTTP.1.2 raised std::exception page parser broke"));
  EXPECT_NE(std::string::npos, log.find("Test Test.DNS.2.1 raised an unknown exception"));
}

// Test.Ping is not registered here, so its table must survive, as must the session table. The two
// side tables go along with Test.Speed without being registered themselves.
TEST_F(TestFrameworkTest, ClearModuleTablesClearsListedTablesAndTheSpeedSideTables) {
  FakeModule speed("Test.Speed");
  FakeModule dns("Test.DNS");
  framework.Register(&speed);
  framework.Register(&dns);
  for (const char* table : {"Test.Speed", "Test.Speed_Detail", "Test.Speed_Latency", "Test.DNS", "Test.Ping", "session"}) {
    ResultsStore().SetResult(table, 1, "x", u"1", false);
  }
  framework.ClearModuleTables();
  EXPECT_EQ("", Cell("Test.Speed", 1, "x"));
  EXPECT_EQ("", Cell("Test.Speed_Detail", 1, "x"));
  EXPECT_EQ("", Cell("Test.Speed_Latency", 1, "x"));
  EXPECT_EQ("", Cell("Test.DNS", 1, "x"));
  EXPECT_EQ("1", Cell("Test.Ping", 1, "x"));
  EXPECT_EQ("1", Cell("session", 1, "x"));

  framework.ClearModules();
  // The leftover entry shows that GetInstanceNames replaces the contents of the vector instead of
  // adding to them.
  std::vector<std::string> names{"stale"};
  framework.GetInstanceNames(&names);
  EXPECT_TRUE(names.empty());
}

// The set's good speed result goes into the local history once the whole set
// has run, with the pings measured after it; a set without one adds nothing.
TEST_F(TestFrameworkTest, AGoodSpeedResultOfTheSetGoesIntoTheHistory) {
  FakeModule speed("Test.Speed");
  FakeModule ping("Test.Ping");
  Use({&speed, &ping});
  WriteConfig("[Test.Speed.1.1]\nMaxDuration=100\n[Test.Ping.2.1]\nMaxDuration=100\n");
  // Scripts instance 1 to write a speed row with the given status. The inner lambda takes status
  // by value because it runs later, inside RunAll, when the parameter no longer exists.
  auto speedRow = [&](const char16_t* status) {
    speed.steps[1].during = [status] {
      ResultsStore().SetResult("Test.Speed", 1, "status", status, false);
      ResultsStore().SetResult("Test.Speed", 1, "avg_bps_down", u"48000000", false);
      ResultsStore().SetResult("Test.Speed", 1, "avg_bps_up", u"9000000", false);
    };
  };
  // Ping runs after the speed test, so its 30 ms can reach the sample only if the sample is taken
  // after both modules have run.
  ping.steps[1].during = [] {
    ResultsStore().SetResult("Test.Ping", 1, "status", u"0", false);
    ResultsStore().SetResult("Test.Ping", 1, "avg_ms", u"30", false);
  };
  speedRow(u"0");
  ASSERT_TRUE(RunAll());
  std::vector<SpeedSample> samples = SpeedHistoryStore().Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].downloadKbps, 48000);
  EXPECT_EQ(samples[0].uploadKbps, 9000);
  EXPECT_DOUBLE_EQ(samples[0].pingMs, 30);

  // With the tables emptied, the good row of the first set cannot be taken for a result of the
  // second. The count of 1 below is then the sample already stored.
  framework.ClearModuleTables();
  speedRow(u"10061");
  ASSERT_TRUE(RunAll());
  EXPECT_EQ(SpeedHistoryStore().Samples().size(), 1u) << "a failed speed test adds nothing";
}

}  // namespace
