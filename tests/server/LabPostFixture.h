// A temporary root with the shared salt, signed posts, an empty results store
// and the lab web services to post to; the log is collected.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LabWebServices.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/server/CWebAccess.h"
#include "agent/server/DatabasePost.h"
#include "support/LogCapture.h"
#include "support/TempRoot.h"

namespace servertest {

class LabPostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings().Reset();
    Settings().SetLong("MD5Check", 3);
    CWebAccess::ResetMD5CheckForTests();
    ASSERT_TRUE(InstallAgentSalt());
    ResultsStore().ClearTable("");
    lab_ = std::make_unique<LabWebServices>(root_.path());
    ASSERT_TRUE(lab_->Started());
    log_ = std::make_unique<testsupport::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    lab_.reset();
    ResultsStore().ClearTable("");
    Settings().Reset();
  }
  std::string Log() { return log_->Text(); }

  testsupport::TempRoot root_;
  std::unique_ptr<LabWebServices> lab_;
  std::unique_ptr<testsupport::LogCapture> log_;
};

}  // namespace servertest
