/*
 * Runs CUpdater against files and registry keys under a temporary root and checks what a load
 * leaves behind. A test typically writes AGC.bin into the data folder, calls LoadConfiguration,
 * then compares the lookups, the Defs value, the captured debug output or the journal of the
 * consumers. The sink collects log lines under a lock because a load may run on another thread.
 * Consumers share one journal, so the order of calls across them can be compared as one list.
 */
#include "agent/foundation/CUpdater.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/RegistryKeys.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "support/TempRoot.h"

namespace {

// Records what the updater asks of it in a journal shared by several consumers.
class RecordingConsumer : public CUpdateConsumer {
 public:
  RecordingConsumer(std::string name, std::vector<std::string>* journal, HRESULT verdict = S_OK,
                    const CUpdater* source = nullptr)
      : name_(std::move(name)), journal_(journal), verdict_(verdict), source_(source) {}
  void OnConfigLoaded() override {
    journal_->push_back(name_ + ".loaded");
    // The lookup runs inside the callback, which shows that the new values can already be read
    // when consumers are told.
    if (source_) seenType = source_->GetInt("Task.Sample", "Type");
  }
  HRESULT ValidateConfig(std::string* errorText) override {
    journal_->push_back(name_ + ".validate");
    if (Failed(verdict_)) *errorText = name_ + " section";
    return verdict_;
  }
  // Neither 0 nor 3, the values the tests expect, so a callback that never ran cannot pass for a
  // lookup.
  int seenType = 12345;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  HRESULT verdict_;
  const CUpdater* source_;
};

class CUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRegHelper::SetDefaultRoot(platform::RegRoot::LocalMachine);
    CRegHelper reg;
    ASSERT_EQ(S_OK, reg.CreatePath(kAgentKey));
    platform::SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock);
      log += line;
    });
  }
  // The sink captures the fixture, so it is taken out before the log and its lock are destroyed.
  void TearDown() override { platform::SetDebugOutputSink({}); }

  std::string Log() {
    std::lock_guard<std::mutex> guard(logLock);
    return log;
  }
  void WriteDataConfig(const std::string& content) {
    ASSERT_TRUE(testsupport::WriteFile(platform::paths::DataFolder() + "AGC.bin", content));
  }

  testsupport::TempRoot root;
  std::mutex logLock;
  std::string log;
};

TEST_F(CUpdaterTest, ChoosesTheDataFolderFileElseTheInstalledOne) {
  struct Case {
    const char* name;
    const char* dataFile;       // nullptr: absent
    const char* installedFile;  // nullptr: absent
    HRESULT result;
    const char* configUrl;
  } const cases[] = {
      {"installed only", nullptr, "[Task.ConfigUpdate]\nConfigUrl=http://installed/\n", S_OK, "http://installed/"},
      {"both", "[Task.ConfigUpdate]\nConfigUrl=http://data/\n", "[Task.ConfigUpdate]\nConfigUrl=http://installed/\n",
       S_OK, "http://data/"},
      {"empty data file: the installed one is used", "", "[Task.ConfigUpdate]\nConfigUrl=http://installed/\n", S_OK,
       "http://installed/"},
      {"neither", nullptr, nullptr, static_cast<HRESULT>(0x80070002u), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, since "neither" must not find the files of the cases before it;
    // the agent key is then created again.
    testsupport::TempRoot caseRoot;
    CRegHelper().CreatePath(kAgentKey);
    if (c.dataFile) {
      ASSERT_TRUE(testsupport::WriteFile(platform::paths::DataFolder() + "AGC.bin", c.dataFile));
    }
    if (c.installedFile) {
      ASSERT_TRUE(testsupport::WriteFile(caseRoot.Join("opt/QuorlaneAgent.cfg"), c.installedFile));
    }
    // The updater gets the executable's path and takes the installed configuration from beside it:
    // opt/QuorlaneAgent leads to opt/QuorlaneAgent.cfg. The executable itself need not exist.
    CUpdater updater(caseRoot.Join("opt/QuorlaneAgent"));
    EXPECT_EQ(c.result, updater.LoadConfiguration());
    EXPECT_EQ(c.configUrl, updater.ConfigUrl());
    EXPECT_EQ(c.configUrl, updater.GetString("Task.ConfigUpdate", "ConfigUrl"));
  }
}

// A configuration that cannot be used (far beyond any real one: a sparse file
// costs no disk; empty; not text; a FIFO in its place) is named in one log line
// with the reason, never read whole, and the last good one is used instead;
// without one the agent goes on with no configuration rather than ending.
TEST_F(CUpdaterTest, UnusableConfigurationIsNamedAndTheLastGoodOneUsed) {
  const std::string path = platform::paths::DataFolder() + "AGC.bin";
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* why;
  };
  // Each damage step works on a good file written just before it. The first grows the file to
  // 4194304 + 1 bytes, the smallest size over the limit. The second casts to off_t before
  // multiplying, so 2147483648 does not overflow an int. The binary sample is built with an
  // explicit length because a plain literal would end at its first NUL, after seven bytes.
  const Case cases[] = {
      {"over the limit", [&] { ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(CIni::kMaxFileBytes) + 1)); },
       "is not used: it is 4194305 bytes, more than the 4194304 allowed"},
      {"2 GB", [&] { ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(2) * 1024 * 1024 * 1024)); },
       "is not used: it is 2147483648 bytes"},
      {"empty", [&] { ASSERT_EQ(0, truncate(path.c_str(), 0)); }, "is not used: it is empty"},
      {"not text", [&] { WriteDataConfig(std::string("\x7f" "ELF\x02\x01\x01\0\0\0[Task]\n", 16)); },
       "is not used: it is not text"},
      {"a FIFO", [&] { ASSERT_EQ(0, unlink(path.c_str())); ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); },
       "is not used: it is not a regular file"},
  };
  for (bool backup : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (backup ? ", with a backup" : ", without one"));
      // The pass before may have left a FIFO here, and opening that for writing would wait for a
      // reader. Failures are ignored, as either file may be absent.
      unlink(path.c_str());
      unlink(CUpdater::BackupFilePath().c_str());
      WriteDataConfig("[Task.ConfigUpdate]\nConfigUrl=http://data/\n");
      if (backup) {
        ASSERT_TRUE(testsupport::WriteFile(CUpdater::BackupFilePath(), "[Task.ConfigUpdate]\nConfigUrl=http://old/\n"));
      }
      c.damage();
      { std::lock_guard<std::mutex> guard(logLock); log.clear(); }

      CUpdater updater(root.Join("opt/QuorlaneAgent"));
      // Opening a FIFO for reading can wait forever, so the load runs on its own thread and gets
      // ten seconds.
      std::future<HRESULT> load = std::async(std::launch::async, [&] { return updater.LoadConfiguration(); });
      if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Needed before FAIL returns: the destructor of a future from std::async waits for its
        // thread, so a reader still blocked on the FIFO would hang the whole test run.
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked reader go
        if (writer >= 0) close(writer);
        FAIL() << "the load blocked";
      }
      EXPECT_EQ(S_OK, load.get());
      const std::string line = "Configuration file '" + path + "' " + c.why;
      EXPECT_NE(std::string::npos, Log().find(line)) << Log();
      // The first and last occurrence are at the same place only if the text appears once; the
      // check above has already ruled out that it is absent.
      EXPECT_EQ(Log().find("Configuration file '"), Log().rfind("Configuration file '")) << "one line: " << Log();
      if (backup) {
        EXPECT_NE(std::string::npos, Log().find("; the last good configuration 'AGC.bin.old' is used instead"));
        EXPECT_EQ("http://old/", updater.GetString("Task.ConfigUpdate", "ConfigUrl"));
      } else {
        EXPECT_NE(std::string::npos, Log().find("; running without a configuration until a good one is installed"));
        EXPECT_EQ("", updater.GetString("Task.ConfigUpdate", "ConfigUrl"));
      }
      EXPECT_EQ(updater.GetString("Task.ConfigUpdate", "ConfigUrl"), updater.ConfigUrl());
    }
  }
  unlink(path.c_str());
}

TEST_F(CUpdaterTest, LoadReadsAddressesDigestAndKeepsTheFirstDefs) {
  WriteDataConfig("abc");
  CUpdater updater(root.Join("opt/QuorlaneAgent"));
  ASSERT_EQ(S_OK, updater.LoadConfiguration());
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", updater.ConfigDigest()) << "MD5 of the file's bytes";

  WriteDataConfig(
      "[Task.ConfigUpdate]\nConfigUrl=http://cfg/one\n[Task.SoftwareUpdate]\nSoftwareUpdateUrl=http://sw/\n"
      "[UserPages]\nRegistrationUrl=http://reg/\nResultsUrl=http://res/\n[Task.Sample]\nType=-1\nEmpty=\n");
  ASSERT_EQ(S_OK, updater.LoadConfiguration());
  EXPECT_EQ("http://cfg/one", updater.ConfigUrl());
  EXPECT_EQ("http://sw/", updater.SoftwareUpdateUrl());
  EXPECT_EQ("http://reg/", updater.RegistrationUrl());
  EXPECT_EQ("http://res/", updater.ResultsUrl());
  EXPECT_EQ(-1, updater.GetInt("Task.Sample", "Type"));
  EXPECT_EQ(0, updater.GetInt("Task.Sample", "Empty"));
  EXPECT_EQ(32u, updater.ConfigDigest().size());
  EXPECT_NE("900150983cd24fb0d6963f7d28e17f72", updater.ConfigDigest());

  // "abc" had no address: Defs holds just the NUL, and later loads keep it.
  std::vector<std::uint8_t> defs;
  ASSERT_EQ(S_OK, CRegHelper().GetBinary(kAgentKey, "Defs", &defs));
  EXPECT_EQ(std::vector<std::uint8_t>{0}, defs);

  CRegHelper().DeleteValue(kAgentKey, "Defs");
  ASSERT_EQ(S_OK, updater.LoadConfiguration());  // the file with "http://cfg/one"
  WriteDataConfig("[Task.ConfigUpdate]\nConfigUrl=http://cfg/two\n");
  ASSERT_EQ(S_OK, updater.LoadConfiguration());
  ASSERT_EQ(S_OK, CRegHelper().GetBinary(kAgentKey, "Defs", &defs));
  // An array rather than a pointer, so that sizeof counts 15 bytes: 14 characters and the NUL.
  const char expected[] = "http://cfg/one";
  EXPECT_EQ(std::vector<std::uint8_t>(expected, expected + sizeof expected), defs) << "text with its NUL, written once";
}

TEST_F(CUpdaterTest, ConsumersAreToldInOrderAndValidatedUntilTheFirstRejection) {
  WriteDataConfig("[Task.Sample]\nType=3\n");
  CUpdater updater(root.Join("opt/QuorlaneAgent"));
  std::vector<std::string> journal;
  RecordingConsumer first("first", &journal, E_FAIL);
  RecordingConsumer second("second", &journal, S_OK, &updater);

  updater.AddConsumer(&first);
  updater.AddConsumer(&second);
  EXPECT_EQ((std::vector<std::string>{"first.loaded", "second.loaded"}), journal) << "told at registration";
  EXPECT_EQ(0, second.seenType) << "nothing loaded yet: lookups give 0";

  journal.clear();
  // A load first tells every consumer, then validates them in the order they were added. The
  // rejection by "first" ends the validation, so "second.validate" is absent, and its code becomes
  // the result of the load. The values stay loaded all the same: "second" has read Type=3.
  EXPECT_EQ(E_FAIL, updater.LoadConfiguration());
  EXPECT_EQ((std::vector<std::string>{"first.loaded", "second.loaded", "first.validate"}), journal);
  EXPECT_NE(std::string::npos, Log().find("Error in config validation: first section")) << Log();
  EXPECT_EQ(3, second.seenType);

  // A consumer added after the load reads the loaded file at once.
  RecordingConsumer late("late", &journal, S_OK, &updater);
  updater.AddConsumer(&late);
  EXPECT_EQ(3, late.seenType);

  updater.RemoveConsumer(&first);
  journal.clear();
  EXPECT_EQ(S_OK, updater.LoadConfiguration());
  EXPECT_EQ((std::vector<std::string>{"second.loaded", "late.loaded", "second.validate", "late.validate"}), journal);
}

TEST_F(CUpdaterTest, LoadFailsWhenAnotherThreadHoldsTheLock) {
  WriteDataConfig("[S]\nk=1\n");
  CUpdater updater(root.Join("opt/QuorlaneAgent"));
  updater.SetLockWaitMs(100);
  std::promise<void> held, done;
  std::thread holder([&] {
    platform::NamedMutex lock(CUpdater::kLockName);
    ASSERT_EQ(platform::WaitResult::Obtained, lock.Wait(5000));
    // Signalled only once the lock is held, so the load below cannot get to the lock first.
    held.set_value();
    done.get_future().wait_for(std::chrono::seconds(10));
    lock.Release();
  });
  held.get_future().wait();
  EXPECT_EQ(E_FAIL, updater.LoadConfiguration());
  done.set_value();
  // The holder releases the lock before it ends, so after the join the last load must find it
  // free.
  holder.join();
  EXPECT_NE(std::string::npos, Log().find("Cannot lock Updater for config load")) << Log();
  EXPECT_EQ(S_OK, updater.LoadConfiguration()) << "free again";
}

TEST_F(CUpdaterTest, PostLoadWithTheFileGone) {
  CUpdater updater(root.Join("opt/QuorlaneAgent"));
  std::vector<std::string> journal;
  RecordingConsumer consumer("c", &journal);
  updater.AddConsumer(&consumer);
  journal.clear();

  // Only the path is set, with no load, so that PostLoad can be checked by itself on a file that
  // does not exist.
  updater.Ini().SetPath(CUpdater::ConfigFilePath().c_str());
  EXPECT_EQ(static_cast<HRESULT>(0x80070002u), updater.PostLoad()) << "no file and no backup";
  EXPECT_TRUE(journal.empty());

  ASSERT_TRUE(testsupport::WriteFile(CUpdater::BackupFilePath(), "[Task.ConfigUpdate]\nConfigUrl=http://old/\n"));
  EXPECT_EQ(S_OK, updater.PostLoad()) << "a backup lets the load go on";
  EXPECT_EQ("", updater.ConfigUrl()) << "lookups on the missing file give defaults";
  // Telling the consumers belongs to PostLoad, validating them does not: there is no "c.validate"
  // here, unlike after LoadConfiguration.
  EXPECT_EQ(std::vector<std::string>{"c.loaded"}, journal);
}

TEST_F(CUpdaterTest, FileVersionFromTheVersionNote) {
  CUpdater updater(platform::paths::ExecutablePath());
  std::string version = "stale";
  updater.GetFileVersion(&version, true);
  EXPECT_EQ("4.7.2.19", version);
  updater.GetFileVersion(&version, false);
  EXPECT_EQ("4.7", version);
  updater.GetFileVersion(&version, true, updater.ExecutableName().c_str());
  EXPECT_EQ("4.7.2.19", version);

  ASSERT_TRUE(testsupport::WriteFile(root.Join("opt/notes.txt"), "not an ELF file"));
  CUpdater elsewhere(root.Join("opt/QuorlaneAgent"));
  // A bare name is looked up in the executable's folder. On failure the earlier text is replaced
  // by an empty one.
  elsewhere.GetFileVersion(&version, true, "notes.txt");
  EXPECT_EQ("", version);
  elsewhere.GetFileVersion(&version, true);
  EXPECT_EQ("", version) << "missing executable";
  EXPECT_EQ(root.Join("opt/"), elsewhere.ExecutableFolder());
  EXPECT_EQ("QuorlaneAgent", elsewhere.ExecutableName());
}

}  // namespace
