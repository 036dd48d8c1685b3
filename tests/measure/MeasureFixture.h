// Common ground of the measure tests: a temporary root with the agent's
// registry key, a configuration file the process's updater reads, a clean
// results store, and the log lines and channel messages of the test.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/TempRoot.h"

namespace measuretest {

class MeasureFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the configuration the modules and the framework read.
  void WriteConfig(const std::string& content);
  std::string Log();
  std::vector<std::u16string> Sent();
  // The results store's cell as UTF-8.
  static std::string Cell(const std::string& table, int row, const std::string& column);
  static long CellLong(const std::string& table, int row, const std::string& column);
  static double CellDouble(const std::string& table, int row, const std::string& column);

  testsupport::TempRoot root;

 private:
  std::mutex lock_;
  std::string log_;
  std::vector<std::u16string> sent_;
};

}  // namespace measuretest
