// The environment report against the lab environment service, with the
// machine's own figures read here independently of the platform layer.
#include "agent/maintenance/RuntimeEnvironmentTask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "ConfigFixture.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/maintenance/NTPSyncTask.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/Process.h"

namespace {

using maintenancetest::ConfigFixture;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A file that cannot be opened gives an empty string, which ExpectedOs() and ExpectedCpu() use to
// choose their fallbacks.
std::string FileText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value after "key" up to the line end, from the first line that starts with it.
std::string After(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::string ExpectedOs() {
  // The newline put in front lets the key match on the first line too, and the one in the key
  // keeps it from matching in the middle of a line.
  std::string pretty = After("\n" + FileText("/etc/os-release"), "\nPRETTY_NAME=");
  // Strips the quotes: "Debian" in quotes becomes plain Debian. The size check keeps a lone quote
  // from being cut.
  if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
  std::string release = FileText("/proc/sys/kernel/osrelease");
  // For an empty text find_last_not_of returns npos, and npos + 1 is 0, so the erase is still
  // valid.
  release.erase(release.find_last_not_of("\n") + 1);
  return pretty.empty() ? "Linux " + release : pretty + ", Linux " + release;
}

// The highest clock from sysfs comes first, in kHz: 2096000 gives 2096. Without it the "cpu MHz"
// line is rounded, so 2095.998 gives 2096 as well. If the name or the clock is missing, the whole
// text is "Unknown CPU".
std::string ExpectedCpu() {
  const std::string cpuinfo = FileText("/proc/cpuinfo");
  const std::string name = After(cpuinfo, "model name\t: ");
  long mhz = 0;
  const std::string maxKhz = FileText("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  if (!maxKhz.empty()) mhz = std::lround(std::stod(maxKhz) / 1000.0);
  if (mhz == 0 && !After(cpuinfo, "cpu MHz\t\t: ").empty()) mhz = std::lround(std::stod(After(cpuinfo, "cpu MHz\t\t: ")));
  if (name.empty() || mhz == 0) return "Unknown CPU";
  return name + " " + std::to_string(mhz) + " MHz";
}

std::uint64_t ExpectedRam() {
  // The value is in kB with blanks before it. stoull skips the blanks and stops at the unit, so "
  // 16384 kB" becomes 16777216 bytes.
  return std::stoull(After(FileText("/proc/meminfo"), "MemTotal:")) * 1024;
}

// Prepares what the report draws on: the agent number, the device values in the results store, a
// configuration with the lab's address, and a clock task that has already synced. The base class
// must be set up first, since lab and updater come from it.
class RuntimeEnvironmentTaskTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (HasFatalFailure()) return;
    Settings().SetLong("AgentID", 812, true);
    ResultsStore().SetCommonULong("agent_id", 812, 1);
    ResultsStore().SetCommonText("device_name", u"eth7", kCommonText, 0);
    ResultsStore().SetCommonText("device_type", u"Ethernet", kCommonText, 0);
    // Ten thousand million does not fit in 32 bits, so a narrowed value would show in the report.
    ResultsStore().SetCommonInt64("connection_speed", 10000000000, 0);
    const std::string text = "[Task.RuntimeEnvironment]\nType=8\nPeriod=43200\nResultsURL=" +
                             lab->Url("/environment") + "\n[Task.NTPSync]\nNTPSyncServer1=ntp.test\n";
    ASSERT_TRUE(WriteFile(CUpdater::ConfigFilePath(), text));
    ASSERT_EQ(S_OK, updater->LoadConfiguration());
    // The clock task measures 30.6 s; the report's times carry it.
    ntp.SetExchange([](const std::string&, int, double* offset) {
      *offset = 30.6;
      return true;
    });
    // The exchange is already set, as the load below syncs at once. An offset of 30.6 needs no
    // second opinion: the corrected clock moves by 30 whole seconds, while the clock task keeps
    // 30.6 for the ntp_offset column.
    ntp.SetConfigSource(updater.get());
    ntp.OnConfigLoaded();  // reads the server and syncs
  }
  void TearDown() override {
    // The corrected clock belongs to the process, so its offset would carry over into later tests.
    ProcessCorrectedClock().SetOffset(0);
    ConfigFixture::TearDown();
  }
  // Each call builds a new task, which is how the tests play a restart: whatever the new task
  // still knows was kept outside the object. The short pause keeps the four attempts of a failing
  // post quick.
  std::unique_ptr<RuntimeEnvironmentTask> MakeTask() {
    auto task = std::make_unique<RuntimeEnvironmentTask>();
    task->SetConfigSource(updater.get());
    task->SetClockSource(&ntp);
    task->Poster().SetAttemptPauseMs(10);
    task->OnConfigLoaded();
    return task;
  }
  void Run(RuntimeEnvironmentTask& task) {
    bool stop = false;
    // Execute() returns true even when the post fails, so this also holds in the test with the
    // service down.
    EXPECT_TRUE(task.Execute("isp", &stop));
  }
  std::string Cell(const std::string& column) {
    std::string lines = lab->Control("/lab/requests/cells?path=/environment&table=env&row=1&column=" + column);
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    // Keeps only the last line of the lab's answer, so that after a second report its value is the
    // one compared.
    return lines.substr(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1);
  }

  NTPSyncTask ntp;
};

TEST_F(RuntimeEnvironmentTaskTest, ReportsTheMachineOnceAndAgainWhenItChanges) {
  auto task = MakeTask();
  // Taken before the run, so the reported time must lie between this plus 30 and the time after
  // the run plus 30.
  const std::time_t before = platform::ProcessClock().Now();
  Run(*task);
  ASSERT_EQ(1, lab->Count("/environment"));
  EXPECT_EQ(1, lab->LastDigestOk("/environment"));
  EXPECT_NE(std::string::npos, Log().find("Updating Environment Settings"));
  EXPECT_NE(std::string::npos, Log().find("Environment results successfully posted"));
  EXPECT_EQ(ExpectedOs(), Cell("os"));
  EXPECT_EQ(ExpectedCpu(), Cell("cpu"));
  EXPECT_EQ(std::to_string(ExpectedRam()), Cell("ram"));
  EXPECT_EQ("812", Cell("agent_id"));
  EXPECT_EQ("desktop", Cell("agent_type"));
  EXPECT_EQ("eth7", Cell("device_name"));
  EXPECT_EQ("Ethernet", Cell("device_type"));
  EXPECT_EQ("10000000000", Cell("connection_speed"));
  EXPECT_EQ("30.600000", Cell("ntp_offset"));
  // gmt_time is the PC clock plus the measured offset's whole seconds.
  std::tm gmt{};
  ASSERT_NE(nullptr, strptime(Cell("gmt_time").c_str(), "%Y-%m-%d %H:%M:%S", &gmt));
  const std::time_t stamped = platform::FromUtc(gmt);
  EXPECT_GE(stamped, before + 30);
  EXPECT_LE(stamped, platform::ProcessClock().Now() + 30);
  // A successful post leaves no row behind in the results store.
  EXPECT_EQ(0, ResultsStore().RowCount("env"));

  // Unchanged: nothing more, also after a restart.
  Run(*task);
  // The new task must find the last reported values in the settings kept outside it, or it would
  // report again.
  task = MakeTask();
  Run(*task);
  EXPECT_EQ(1, lab->Count("/environment"));

  // More memory than 32 bits hold is reported and kept whole.
  const std::uint64_t sixGb = 6ull << 30;
  task->SetFactsSource([&] {
    // Starts from the real facts and changes the memory alone, so this one difference has to cause
    // the second report.
    platform::MachineFacts facts = platform::ReadMachineFacts();
    facts.memoryBytes = sixGb;
    return facts;
  });
  Run(*task);
  ASSERT_EQ(2, lab->Count("/environment"));
  EXPECT_EQ(std::to_string(sixGb), Cell("ram"));
  // Read through a new task, which shows that the stored value is whole too, not just the posted
  // one.
  EXPECT_EQ(sixGb, MakeTask()->StoredRam());
}

TEST_F(RuntimeEnvironmentTaskTest, ServiceDownQueuesTheBodyAndTheChangeIsNotReportedAgain) {
  lab->Control("/lab/fault?path=/environment&status=503");
  auto task = MakeTask();
  Run(*task);
  // One run makes four attempts before it gives the body to the queue.
  EXPECT_EQ(4, lab->Count("/environment"));
  for (int attempt = 1; attempt <= 4; ++attempt)
    EXPECT_NE(std::string::npos, Log().find("Test results failed to POST, attempt " + std::to_string(attempt) + " of 4"));
  EXPECT_NE(std::string::npos, Log().find("Test results queued to file for later POST retry"));
  // Kept with its own address, so the re-post goes to the environment service.
  const std::string queued = ReadFile(platform::paths::DataFolder() + "results.txt");
  // The first line of the queue file is the destination and the rest is the body.
  const std::size_t lineEnd = queued.find('\n');
  ASSERT_NE(std::string::npos, lineEnd) << queued;
  EXPECT_EQ(0u, queued.find("Destination: ")) << queued;
  // The first "/environment" must end exactly at the line end, so the address has nothing after
  // its path.
  EXPECT_EQ(lineEnd - std::string("/environment").size(), queued.find("/environment")) << queued;
  const std::string body = queued.substr(lineEnd + 1);
  EXPECT_EQ(lab->LastBody("/environment"), body);
  EXPECT_EQ(0u, body.find("type=env&env.columns=agent_id%2Cagent_type%2Cconnection_speed")) << body;
  // Once queued, the change counts as reported: this run sends nothing and the count stays at 4.
  Run(*task);
  EXPECT_EQ(4, lab->Count("/environment"));
}

TEST(RuntimeEnvironmentCpu, ProcessorTextNeedsNameAndClock) {
  struct Case {
    const char* name;
    long mhz;
    const char* text;
  };
  // A name without a clock and a clock without a name both give the fallback, with no partial
  // text.
  const Case cases[] = {{"AMD EPYC", 2096, "AMD EPYC 2096 MHz"}, {"AMD EPYC", 0, "Unknown CPU"}, {"", 2096, "Unknown CPU"}};
  for (const Case& c : cases) {
    platform::MachineFacts facts;
    facts.processorName = c.name;
    facts.processorMhz = c.mhz;
    EXPECT_EQ(c.text, RuntimeEnvironmentTask::ProcessorText(facts)) << c.name << " " << c.mhz;
  }
}

}  // namespace
