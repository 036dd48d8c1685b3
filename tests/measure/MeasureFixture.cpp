/*
 * Gives each test a registry key, a configuration file and an empty results store, and gathers
 * what the agent writes while the test runs. The debug sink and the send tap append to two buffers
 * under one mutex, and Log and Sent hand out copies taken under that same mutex, so a test may
 * read them while other threads still write.
 */
#include "MeasureFixture.h"

#include <cstdlib>

#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CorrectedClock.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace measuretest {

void MeasureFixture::SetUp() {
  CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
  ASSERT_EQ(S_OK, CRegHelper().CreatePath(kAgentKey));
  platform::SetDebugOutputSink([this](const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    log_ += line;
  });
  ServiceComms().SetSendTap([this](const std::u16string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    sent_.push_back(message);
  });
  ResultsStore().ClearTable("");
  WriteConfig("");
}

// The tap and the sink capture `this`, so they are taken out before the fixture and its buffers
// are destroyed.
void MeasureFixture::TearDown() {
  ServiceComms().SetSendTap({});
  platform::SetDebugOutputSink({});
  Updater().Ini().SetPath(nullptr);
  ResultsStore().ClearTable("");
  ProcessCorrectedClock().SetOffset(0);
  platform::SetProcessClock(nullptr);
}

void MeasureFixture::WriteConfig(const std::string& content) {
  const std::string path = root.Join("config.ini");
  ASSERT_TRUE(testsupport::WriteFile(path, content));
  Updater().Ini().SetPath(path.c_str());
}

std::string MeasureFixture::Log() {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

std::vector<std::u16string> MeasureFixture::Sent() {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

std::string MeasureFixture::Cell(const std::string& table, int row, const std::string& column) {
  return platform::Utf16ToUtf8(ResultsStore().GetResult(table, row, column));
}

// The conversion reports no failure: an empty or non-numeric cell reads as 0, just like a stored
// 0.
long MeasureFixture::CellLong(const std::string& table, int row, const std::string& column) {
  return std::strtol(Cell(table, row, column).c_str(), nullptr, 10);
}

double MeasureFixture::CellDouble(const std::string& table, int row, const std::string& column) {
  return std::strtod(Cell(table, row, column).c_str(), nullptr);
}

}  // namespace measuretest
