// The local speed history: daily medians of the last 30 days, pruning and
// bounds, files that are damaged or too large, and the sample taken from a
// test set's results; the figures of a set as the tray's status dialog gets them.
#include "agent/measure/SpeedHistory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/measure/TestSetFigures.h"
#include "agent/server/DatabasePost.h"
#include "support/TempRoot.h"

namespace {

constexpr std::time_t kDay = 86400;
constexpr std::time_t kNow = 1796040000;  // 2026-11-30 12:00:00 UTC

SpeedSample Sample(std::time_t time, std::int64_t down) {
  SpeedSample s;
  s.time = time;
  s.downloadKbps = down;
  s.uploadKbps = down / 10;
  return s;
}

class SpeedHistoryTest : public ::testing::Test {
 protected:
  std::string File() const { return root_.Join("var/lib/Coravel/SpeedHistory.txt"); }

  testsupport::TempRoot root_;
  platform::ManualClock clock_{kNow};
  SpeedHistory history_{"", &clock_};  // the data folder of the root
};

TEST_F(SpeedHistoryTest, DailyMediansOfTheLastThirtyDays) {
  ASSERT_TRUE(testsupport::WriteFile(File(), ""));
  struct Entry {
    std::time_t time;
    std::int64_t down;
  };
  const Entry entries[] = {
      {kNow - 29 * kDay - 50000, 5},  // 2026-10-31 22:06: outside the 30 days shown
      {kNow - 29 * kDay, 100},        // 2026-11-01, the oldest day shown
      {kNow - 2 * kDay, 300},         // 2026-11-28: four results, median of the middle two
      {kNow - 2 * kDay + 60, 100},
      {kNow - 2 * kDay + 120, 400},
      {kNow - 2 * kDay + 180, 200},
      {kNow - 36000, 7},              // 2026-11-30 02:00 and later: odd count, the middle one
      {kNow - 10, 9},
      {kNow - 20, 8},
  };
  for (const Entry& e : entries) ASSERT_TRUE(history_.Append(Sample(e.time, e.down)));
  const std::vector<SpeedHistory::DayMedian> medians = history_.DailyMedians();
  ASSERT_EQ(medians.size(), 3u);
  EXPECT_EQ(medians[0].date, 20261101);
  EXPECT_EQ(medians[0].downloadKbps, 100);
  EXPECT_EQ(medians[1].date, 20261128);
  EXPECT_EQ(medians[1].downloadKbps, 250);
  EXPECT_EQ(medians[2].date, 20261130);
  EXPECT_EQ(medians[2].downloadKbps, 8);
  SpeedSample last;
  ASSERT_TRUE(history_.Last(&last));
  EXPECT_EQ(last.time, kNow - 10) << "the newest by time, not the last appended";
}

TEST_F(SpeedHistoryTest, OldResultsArePrunedAndTheCountIsBounded) {
  ASSERT_TRUE(testsupport::WriteFile(File(), ""));
  ASSERT_TRUE(history_.Append(Sample(kNow - 31 * kDay, 1)));
  ASSERT_TRUE(history_.Append(Sample(kNow - 29 * kDay, 2)));
  clock_.Advance(2 * kDay);
  ASSERT_TRUE(history_.Append(Sample(clock_.Now(), 3)));
  std::vector<SpeedSample> kept = history_.Samples();
  ASSERT_EQ(kept.size(), 1u) << "older than 30 days is dropped at the next write";
  EXPECT_EQ(kept[0].downloadKbps, 3);

  // A file with more results than the bound keeps the newest ones at the next write.
  std::string many;
  for (std::size_t i = 0; i < SpeedHistory::kMaxSamples + 5; ++i)
    many += std::to_string(clock_.Now() - 100000 + static_cast<std::time_t>(i)) + " " + std::to_string(10 + i) +
            " 1 - - -\n";
  ASSERT_TRUE(testsupport::WriteFile(File(), many));
  ASSERT_TRUE(history_.Append(Sample(clock_.Now(), 1)));
  kept = history_.Samples();
  ASSERT_EQ(kept.size(), SpeedHistory::kMaxSamples);
  EXPECT_EQ(kept.front().downloadKbps, 16) << "the six oldest went";
  EXPECT_EQ(kept.back().downloadKbps, 1);
  EXPECT_LT(testsupport::ReadFile(File()).size(), SpeedHistory::kMaxFileBytes) << "the bound keeps the file readable";
}

TEST_F(SpeedHistoryTest, DamagedAndOversizedFiles) {
  // Damaged lines are skipped; the good ones stay and survive the next write.
  ASSERT_TRUE(testsupport::WriteFile(File(),
                                     "1795999000 48000 9000 21.0 20.5 180.0\n"
                                     "garbage\n"
                                     "1795999100 -5 9000 - - -\n"
                                     "1795999200 48000 9000 21.0 20.5\n"
                                     "1795999300 48000 9000 x - -\n"
                                     "0 1 1 - - -\n"
                                     "\x01\x02\x03\n"
                                     "1795999400 30000 8000 - - - extra\n"
                                     "1795999500 31000 8100 - 12.5 -\n"));
  std::vector<SpeedSample> samples = history_.Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].downloadKbps, 48000);
  EXPECT_DOUBLE_EQ(samples[0].loadedLatencyMs, 180.0);
  EXPECT_EQ(samples[1].downloadKbps, 31000);
  EXPECT_LT(samples[1].pingMs, 0) << "a figure not measured stays unknown";
  EXPECT_DOUBLE_EQ(samples[1].idleLatencyMs, 12.5);
  ASSERT_TRUE(history_.Append(Sample(kNow, 50000)));
  EXPECT_EQ(history_.Samples().size(), 3u);
  EXPECT_EQ(testsupport::ReadFile(File()).find("garbage"), std::string::npos);

  // A file beyond the bound is not read; the next result starts it afresh.
  std::string huge;
  while (huge.size() <= SpeedHistory::kMaxFileBytes) huge += "1795999000 48000 9000 21.0 20.5 180.0\n";
  ASSERT_TRUE(testsupport::WriteFile(File(), huge));
  EXPECT_TRUE(history_.Samples().empty());
  ASSERT_TRUE(history_.Append(Sample(kNow, 50000)));
  ASSERT_EQ(history_.Samples().size(), 1u);
}

TEST(SpeedSampleFromResults, TakesTheLastGoodAttemptItsLatencyAndTheSetsPings) {
  DatabasePost results;
  SpeedSample sample;
  EXPECT_FALSE(SpeedSampleFromResults(results, kNow, &sample)) << "no speed test ran";

  auto attempt = [&](int row, const char16_t* status, const char16_t* down, const char16_t* gmt) {
    results.SetResult("Test.Speed", row, "gmt_time", gmt, false);
    results.SetResult("Test.Speed", row, "status", status, false);
    results.SetResult("Test.Speed", row, "avg_bps_down", down, false);
    results.SetResult("Test.Speed", row, "avg_bps_up", u"9100400", false);
  };
  attempt(1, u"10061", u"0", u"2026-11-29 10:00:00");
  EXPECT_FALSE(SpeedSampleFromResults(results, kNow, &sample)) << "only a failed attempt";

  attempt(2, u"0", u"48250499", u"2026-11-29 10:01:00");
  attempt(3, u"12002", u"0", u"2026-11-29 10:02:00");
  // The speed module writes a latency row for every attempt, row for row.
  results.SetResult("Test.Speed_Latency", 1, "gmt_time", u"2026-11-29 10:00:00", false);
  results.SetResult("Test.Speed_Latency", 2, "gmt_time", u"2026-11-29 10:01:00", false);
  auto phase = [&](const std::string& name, int count, double median) {
    results.SetResultLong("Test.Speed_Latency", 2, name + "_count", count, false);
    results.SetResultDouble("Test.Speed_Latency", 2, name + "_median_ms", median, false);
  };
  phase("idle", 20, 20.5);
  phase("up", 30, 95);
  phase("down", 30, 180);
  auto ping = [&](int row, int status, int average) {
    results.SetResultLong("Test.Ping", row, "status", status, false);
    results.SetResultLong("Test.Ping", row, "avg_ms", average, false);
  };
  ping(1, 0, 20);
  ping(2, 11010, 0);
  ping(3, 0, 23);

  ASSERT_TRUE(SpeedSampleFromResults(results, kNow, &sample));
  EXPECT_EQ(sample.time, kNow);
  EXPECT_EQ(sample.downloadKbps, 48250);
  EXPECT_EQ(sample.uploadKbps, 9100);
  EXPECT_DOUBLE_EQ(sample.pingMs, 21.5) << "the mean of the answered pings";
  EXPECT_DOUBLE_EQ(sample.idleLatencyMs, 20.5);
  EXPECT_DOUBLE_EQ(sample.loadedLatencyMs, 180) << "the worse loaded phase";

  // A latency row of another run (other time stamp) is not this attempt's.
  results.SetResult("Test.Speed_Latency", 2, "gmt_time", u"2026-11-28 09:00:00", false);
  results.ClearTable("Test.Ping");
  ASSERT_TRUE(SpeedSampleFromResults(results, kNow, &sample));
  EXPECT_LT(sample.idleLatencyMs, 0);
  EXPECT_LT(sample.loadedLatencyMs, 0);
  EXPECT_LT(sample.pingMs, 0);
}

// The set's figures come from its rows: the successful ones only, averaged
// where a module ran more than once; what did not run is left out.
TEST(TestResultsMessage, CarriesTheFiguresOfTheSetThatRan) {
  DatabasePost results;
  EXPECT_EQ(TestResultsMessage(results, kNow), u"TEST_RESULTS tested_utc=2026-11-30 12:00:00") << "nothing ran";

  results.SetResult("Test.Speed", 1, "gmt_time", u"2026-11-30 11:59:00", false);
  results.SetResult("Test.Speed", 1, "status", u"0", false);
  results.SetResult("Test.Speed", 1, "avg_bps_down", u"23520400", false);
  results.SetResult("Test.Speed", 1, "avg_bps_up", u"1048600", false);
  results.SetResult("Test.Speed_Latency", 1, "gmt_time", u"2026-11-30 11:59:00", false);
  results.SetResultLong("Test.Speed_Latency", 1, "idle_count", 20, false);
  results.SetResultDouble("Test.Speed_Latency", 1, "idle_median_ms", 14.25, false);
  results.SetResultLong("Test.Speed_Latency", 1, "down_count", 20, false);
  results.SetResultDouble("Test.Speed_Latency", 1, "down_median_ms", 96.0, false);
  results.SetResultLong("Test.Ping", 1, "status", 0, false);
  results.SetResultLong("Test.Ping", 1, "avg_ms", 12, false);
  struct Row {
    const char* table;
    int row;
    long status;
    long ms;
  };
  // A failed lookup and a failed page (with a time the module still wrote) do not count.
  for (const Row& r : {Row{"Test.DNS", 1, 0, 8}, Row{"Test.DNS", 2, 10060, 900}, Row{"Test.DNS", 3, 0, 13},
                       Row{"Test.HTTP", 1, 200, 310}, Row{"Test.HTTP", 2, 12002, 5000}}) {
    results.SetResultLong(r.table, r.row, "status", r.status, false);
    results.SetResultLong(r.table, r.row, "ms", r.ms, false);
  }
  EXPECT_EQ(TestResultsMessage(results, kNow),
            u"TEST_RESULTS download_kbps=23520|upload_kbps=1049|ping_ms=12.0|dns_ms=10.5|page_ms=310.0|"
            u"idle_latency_ms=14.2|loaded_latency_ms=96.0|tested_utc=2026-11-30 12:00:00");
}

}  // namespace
