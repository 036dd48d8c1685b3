// TidyAction as the uninstaller runs it: silent, exit code 0, folder trees
// deleted without following links, the agent's registry values and keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kTidy = std::string(QUORLANE_BIN_DIR) + "/TidyAction";
constexpr auto kMachine = platform::RegRoot::LocalMachine;
const std::string kAgentKey = "SOFTWARE\\Coravel\\Quorlane";

// The words become separate arguments with no shell between, so the tests decide exactly where an
// argument ends. The environment entries have the form NAME=value; QUORLANE_ROOT moves the
// program's paths below a temporary folder.
testsupport::ProcessResult Tidy(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{kTidy};
  argv.insert(argv.end(), words.begin(), words.end());
  return testsupport::Run(argv, env, 30000);
}

// The program is just as silent when it deletes nothing or has to stop, so this proves little by
// itself and each test also checks what is left on disk or in the store.
void ExpectSilentSuccess(const testsupport::ProcessResult& r) {
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(TidyActionDeleteDir, DeletesTheTreeButNotWhatItsLinksPointTo) {
  testsupport::TempRoot root;
  // The argument is split at blanks and joined again: a folder with blanks works unquoted.
  const std::string tree = root.Join("Program Files/Quorlane Agent");
  const std::string outside = root.Join("outside");
  ASSERT_TRUE(WriteFile(tree + "/QuorlaneAgent", "x"));
  ASSERT_TRUE(WriteFile(tree + "/sub/deeper/AG 2026-12-15.lgf", "log"));
  ASSERT_TRUE(WriteFile(outside + "/keep/precious.txt", "precious"));
  fs::create_symlink(outside + "/keep", tree + "/sub/link-to-folder");
  fs::create_symlink(outside + "/keep/precious.txt", tree + "/link-to-file");
  // A check that follows links would take this one for missing, and leaving it behind would keep
  // its folder from being removed.
  fs::create_symlink(tree + "/nowhere", tree + "/dangling");

  // Three words joined with single blanks give "Program Files/Quorlane Agent" below the temporary
  // root.
  ExpectSilentSuccess(Tidy({"-deletedir", root.Join("Program"), "Files/Quorlane", "Agent"}));

  // symlink_status looks at the entry itself, so even a link left at this path would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(root.Join("Program Files"))) << "only the named folder goes";
  EXPECT_EQ(ReadFile(outside + "/keep/precious.txt"), "precious");
}

TEST(TidyActionDeleteDir, ALinkGivenAsTheFolderIsNotFollowed) {
  testsupport::TempRoot root;
  ASSERT_TRUE(WriteFile(root.Join("real/file"), "x"));
  fs::create_symlink(root.Join("real"), root.Join("alias"));
  ExpectSilentSuccess(Tidy({"-deletedir", root.Join("alias")}));
  // Only the target's content is checked; whether the link itself remains is left open.
  EXPECT_EQ(ReadFile(root.Join("real/file")), "x");
}

TEST(TidyActionDeleteDir, StopsAtAnEntryThatCannotBeDeletedAndLeavesTheFolder) {
  testsupport::TempRoot root;
  const std::string tree = root.Join("tree");
  ASSERT_TRUE(WriteFile(tree + "/locked/file", "x"));
  // A file in a read-only folder cannot be unlinked (except by root: run as nobody then).
  std::vector<std::string> argv{kTidy, "-deletedir", tree};
  // Root may unlink files in a read-only folder, which would defeat the test. The tree is
  // therefore given to user 65534 and the program run as that user.
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    // The iterator above yields only what lies below the root folder, so the folder itself is
    // handed over separately.
    ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
    // Put in front of the command, setpriv changes the identity and then runs the rest. Clearing
    // the groups drops the supplementary groups inherited from root.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // Unlinking needs write permission on the folder, not on the file, so 0555 on the folder is what
  // blocks the deletion.
  ASSERT_EQ(::chmod((tree + "/locked").c_str(), 0555), 0);
  auto r = testsupport::Run(argv, {}, 30000);
  ::chmod((tree + "/locked").c_str(), 0755);
  // The folder is writable again by now, so the tree can be removed even if a check below fails. A
  // deletion that stopped half-way still reports success.
  ExpectSilentSuccess(r);
  EXPECT_TRUE(fs::exists(tree + "/locked/file"));
}

TEST(TidyActionDeleteApps, DeletesTheDataFolderOnly) {
  testsupport::TempRoot root;
  ASSERT_TRUE(WriteFile(root.Join("var/lib/Coravel/AGC.bin"), "[x]"));
  ASSERT_TRUE(WriteFile(root.Join("var/lib/Coravel/results.txt"), "queued"));
  ASSERT_TRUE(WriteFile(root.Join("var/lib/other/file"), "x"));
  ExpectSilentSuccess(Tidy({"-deleteapps"}, {"QUORLANE_ROOT=" + root.path()}));
  EXPECT_FALSE(fs::exists(root.Join("var/lib/Coravel")));
  EXPECT_TRUE(fs::exists(root.Join("var/lib/other/file")));
}

TEST(TidyActionDeleteReg, RemovesTheListedValuesAndEmptyTaskKeys) {
  testsupport::TempRoot root;
  const std::string db = root.Join("var/lib/quorlane/registry.db");
  ASSERT_TRUE(fs::create_directories(root.Join("var/lib/quorlane")));
  {
    // The inner block closes this registry before TidyAction opens the same database in its own
    // process.
    platform::Registry registry(db);
    const std::uint32_t one = 1;
    // Creates the key path first and then one value. The ASSERT lines leave only this lambda when
    // they fail, not the test.
    auto set = [&](const std::string& key, const std::string& name) {
      ASSERT_EQ(registry.CreateKeyPath(kMachine, key), 0u);
      ASSERT_EQ(registry.SetValue(kMachine, key, name, platform::RegType::Dword, &one, sizeof one), 0u);
    };
    // Listed values, names in other cases than the list's ("Login" for "login").
    set(kAgentKey, "ServiceRestart");
    set(kAgentKey, "Login");
    set(kAgentKey, "log to file");
    set(kAgentKey + "\\NTPSync", "LastRun");
    set(kAgentKey + "\\ExecuteTests.1", "TestsLeft");
    set(kAgentKey + "\\ExecuteTests.10", "NextRunImposed");
    // Not listed: they stay.
    set(kAgentKey, "AgentID");
    set(kAgentKey + "\\ExecuteTests.1", "Custom");
    set(kAgentKey + "\\BubbleHelp\\Nested", "Inner");
    set(kAgentKey + "\\BubbleHelp", "LastRun");
  }
  ExpectSilentSuccess(Tidy({"-deletereg"}, {"QUORLANE_ROOT=" + root.path()}));

  platform::Registry registry(db);
  // A missing key and an empty one both give an empty list, so the checks below use KeyExists to
  // tell them apart.
  auto names = [&](const std::string& key) {
    std::vector<std::string> list;
    registry.EnumValueNames(kMachine, key, &list);
    return list;
  };
  EXPECT_EQ(names(kAgentKey), std::vector<std::string>{"AgentID"});
  // KeyExists answers 0 for a key that exists and 2 for one that does not, like the Windows code
  // for "file not found".
  EXPECT_EQ(registry.KeyExists(kMachine, kAgentKey + "\\NTPSync"), 2u) << "an emptied task key goes";
  EXPECT_EQ(names(kAgentKey + "\\ExecuteTests.1"), std::vector<std::string>{"Custom"});
  // NextRunImposed was the key's only value and is removed, yet the key stays empty: a value can
  // be listed for a key that is itself not up for deletion.
  EXPECT_EQ(registry.KeyExists(kMachine, kAgentKey + "\\ExecuteTests.10"), 0u) << "not in the key list";
  EXPECT_TRUE(names(kAgentKey + "\\ExecuteTests.10").empty());
  EXPECT_EQ(registry.KeyExists(kMachine, kAgentKey + "\\BubbleHelp"), 0u) << "a key with subkeys stays";
  // LastRun is gone from BubbleHelp itself, while the subkey Nested keeps the key alive.
  EXPECT_TRUE(names(kAgentKey + "\\BubbleHelp").empty());
}

TEST(TidyActionVerbs, UnknownVerbsAndMissingStoreChangeNothing) {
  testsupport::TempRoot root;
  ASSERT_TRUE(WriteFile(root.Join("var/lib/Coravel/AGC.bin"), "[x]"));
  // No word at all, an unknown verb, a known verb without its dash, and a valid verb with no store
  // to work on. Had the third been accepted, it would delete the whole temporary root, and the
  // check for AGC.bin would fail.
  const std::vector<std::vector<std::string>> commands{{}, {"-deleteall"}, {"deletedir", root.path()}, {"-deletereg"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words.empty() ? "(none)" : words[0]);
    ExpectSilentSuccess(Tidy(words, {"QUORLANE_ROOT=" + root.path()}));
    EXPECT_TRUE(fs::exists(root.Join("var/lib/Coravel/AGC.bin")));
    // Opening the database to look for values could create it, so its absence is checked after
    // each command.
    EXPECT_FALSE(fs::exists(root.Join("var/lib/quorlane/registry.db"))) << "no store is created";
  }
}

}  // namespace
