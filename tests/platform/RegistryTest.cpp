/*
 * Exercises a registry store kept in an SQLite file: the rules for keys and values, recovery from
 * a damaged file, two processes writing at once, and readers running as another user. Results are
 * Windows error numbers, here 0 for success, 2 for not found and 5 for access denied. The fixture
 * tests share one set-up with a fresh store each, while the store tests open theirs by path
 * because they close, damage or share the file. Forked children build their own Registry from that
 * path and report through their exit code, since a failed expectation inside a child would not
 * reach the parent's test result.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempRoot.h"

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;
using platform::Registry;

namespace {

constexpr RegRoot kLM = RegRoot::LocalMachine;

// Returns the raw error number instead of asserting, so callers can also expect a refusal, such as
// 2 for a missing key or 5 for a denied write.
std::uint32_t SetSz(Registry& reg, const std::string& path, const std::string& name, const std::string& text) {
  RegValue v = platform::MakeSz(text);
  return reg.SetValue(kLM, path, name, v.type, v.data.data(), v.data.size());
}

// Stores the four bytes of n in the machine's own order, so readers copy them back with memcpy. A
// test further down that looks at the raw bytes relies on this.
std::uint32_t SetDword(Registry& reg, const std::string& path, const std::string& name, std::uint32_t n) {
  return reg.SetValue(kLM, path, name, RegType::Dword, &n, sizeof n);
}

class RegistryTest : public ::testing::Test {
 protected:
  // Must stay declared before reg: members are built in declaration order and reg's initializer
  // calls root.Join. Destruction runs the other way, so the store closes before root goes.
  testsupport::TempRoot root;
  Registry reg{root.Join("reg.db")};
};

TEST_F(RegistryTest, KeysAndValuesFollowWindowsRules) {
  ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "Software\\Coravel\\Quorlane"));
  EXPECT_EQ(0u, reg.KeyExists(kLM, "SOFTWARE\\coravel\\QUORLANE")) << "key names ignore case";
  EXPECT_EQ(2u, reg.KeyExists(kLM, "Software\\Other"));
  EXPECT_EQ(2u, reg.KeyExists(RegRoot::CurrentUser, "Software\\Coravel")) << "roots are separate";

  ASSERT_EQ(0u, SetSz(reg, "Software\\Coravel\\Quorlane", "Zeta", "z"));
  ASSERT_EQ(0u, SetDword(reg, "Software\\Coravel\\Quorlane", "Alpha", 7));
  ASSERT_EQ(0u, SetSz(reg, "Software\\Coravel\\Quorlane", "Mid", "m"));
  // Replacing a value, even under another case and type, keeps its place.
  ASSERT_EQ(0u, SetDword(reg, "Software\\Coravel\\Quorlane", "ZETA", 9));
  // The expected order is that of creation, neither alphabetical nor by last write: Zeta was
  // written again after Mid and still comes first. It also keeps its first spelling, although the
  // replacement was named "ZETA".
  std::vector<std::string> names;
  ASSERT_EQ(0u, reg.EnumValueNames(kLM, "software\\coravel\\quorlane", &names));
  EXPECT_EQ((std::vector<std::string>{"Zeta", "Alpha", "Mid"}), names);

  RegValue v;
  ASSERT_EQ(0u, reg.QueryValue(kLM, "Software\\Coravel\\Quorlane", "zeta", &v));
  EXPECT_EQ(RegType::Dword, v.type);
  std::uint32_t n = 0;
  std::memcpy(&n, v.data.data(), 4);
  EXPECT_EQ(9u, n);

  EXPECT_EQ(2u, reg.QueryValue(kLM, "Software\\Coravel\\Quorlane", "Missing", &v));
  EXPECT_EQ(2u, SetSz(reg, "Software\\Nowhere", "X", "x")) << "a value needs an existing key";
  EXPECT_EQ(0u, reg.DeleteValue(kLM, "Software\\Coravel\\Quorlane", "MID"));
  // The delete above matched "Mid" under another case, so nothing is left to remove and the second
  // call reports not found.
  EXPECT_EQ(2u, reg.DeleteValue(kLM, "Software\\Coravel\\Quorlane", "Mid"));
}

TEST_F(RegistryTest, KeyDeletionNeedsNoSubkeys) {
  ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "A\\B\\C"));
  ASSERT_EQ(0u, SetSz(reg, "A\\B\\C", "v", "1"));
  // A\B still holds the subkey C, so the delete is refused with 5. Keys have to be removed from
  // the leaf upwards.
  EXPECT_EQ(5u, reg.DeleteKey(kLM, "A\\B"));
  EXPECT_EQ(0u, reg.DeleteKey(kLM, "A\\B\\C"));
  EXPECT_EQ(2u, reg.KeyExists(kLM, "A\\B\\C"));
  // A key of the same name made again starts without the old values.
  ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "A\\B\\C"));
  RegValue v;
  EXPECT_EQ(2u, reg.QueryValue(kLM, "A\\B\\C", "v", &v));
  // Starts as false so that the check below proves CreateKey set it. The lower case "c" finds the
  // existing "C", and meeting an existing key counts as success.
  bool existed = false;
  EXPECT_EQ(0u, reg.CreateKey(kLM, "A\\B", "c", &existed));
  EXPECT_TRUE(existed);
}

TEST_F(RegistryTest, BinaryAndLongValuesRoundTripUnchanged) {
  ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "K"));
  // Zero bytes at the start and in the middle, and 0xFF, which never occurs in UTF-8: handling the
  // data as a C string or as text would shorten or change it.
  std::vector<std::uint8_t> bytes = {0, 1, 0xFF, 0, 'a'};
  ASSERT_EQ(0u, reg.SetValue(kLM, "K", "bin", RegType::Binary, bytes.data(), bytes.size()));
  const std::string longText(100000, 'x');
  // Two-byte and three-byte UTF-8 sequences, written as escapes so the result does not depend on
  // the encoding of the source file. A value name gets the same treatment below.
  const std::string unicode = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";
  ASSERT_EQ(0u, SetSz(reg, "K", "long", longText));
  ASSERT_EQ(0u, SetSz(reg, "K", "\xC3\xA9t\xC3\xA9", unicode));
  RegValue v;
  ASSERT_EQ(0u, reg.QueryValue(kLM, "K", "bin", &v));
  EXPECT_EQ(bytes, v.data);
  ASSERT_EQ(0u, reg.QueryValue(kLM, "K", "long", &v));
  EXPECT_EQ(longText, platform::SzText(v));
  ASSERT_EQ(0u, reg.QueryValue(kLM, "K", "\xC3\xA9t\xC3\xA9", &v));
  EXPECT_EQ(unicode, platform::SzText(v));
}

// A damaged store is moved aside and rebuilt: from the published copy when that
// is whole, else empty, with the agent id kept from whichever copy still has it.
TEST(RegistryStore, DamagedStoreIsSetAsideAndRebuiltKeepingTheAgentId) {
  enum class Damage { Truncated, Garbage, Emptied, IndexPage };
  struct Case {
    const char* name;
    Damage damage;
    // When false, the published copy is overwritten too. The flag also selects the expected repair
    // note and whether "Log Path" survives.
    bool copyWhole;
    bool idKept;  // expected: the id survives although the copy is garbage
  };
  const Case cases[] = {
      {"truncated, copy whole", Damage::Truncated, true, true},
      {"garbage, copy whole", Damage::Garbage, true, true},
      {"emptied, copy whole", Damage::Emptied, true, true},
      {"index page overwritten, copy garbage: the id read from the damaged store", Damage::IndexPage, false, true},
      {"truncated, copy garbage: nothing readable", Damage::Truncated, false, false},
      {"garbage, copy garbage: nothing to keep", Damage::Garbage, false, false},
  };
  const std::string agentKey = "Software\\Coravel\\Quorlane";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const std::string db = root.Join("registry.db");
    {
      // The enclosing block closes this store before the file is damaged, so the next open meets
      // the damage on disk and no live connection can write over it.
      Registry reg(db);
      ASSERT_EQ(0u, reg.CreateKeyPath(kLM, agentKey));
      ASSERT_EQ(0u, SetDword(reg, agentKey, "AgentID", 4714));
      ASSERT_EQ(0u, SetSz(reg, agentKey, "Log Path", "/var/log/q"));
      // Enough pages that a cut loses some of them.
      ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "Software\\Pad"));
      // 40 values of 8000 characters make at least 320,000 bytes, so cutting the file to half its
      // size is sure to remove stored data.
      for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(0u, SetSz(reg, "Software\\Pad", "v" + std::to_string(i), std::string(8000, 'p')));
      }
    }
    const auto size = std::filesystem::file_size(db);
    switch (c.damage) {
      case Damage::Truncated: std::filesystem::resize_file(db, size / 2); break;
      // These bytes lack the header every SQLite database starts with. The emptied file below is a
      // different case: SQLite accepts a zero-length file as a new, empty database, so an open
      // without error does not reveal the loss.
      case Damage::Garbage: ASSERT_TRUE(testsupport::WriteFile(db, std::string(8192, '\x5A'))); break;
      case Damage::Emptied: std::filesystem::resize_file(db, 0); break;
      case Damage::IndexPage: {
        // The tables stay readable; the quick check finds the broken index.
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr));
        sqlite3_stmt* st = nullptr;
        // SQLite gives this name to the first index it makes by itself for a UNIQUE or PRIMARY KEY
        // rule of table vals. A schema change that drops the rule or renames the table makes the
        // query return no row.
        sqlite3_prepare_v2(raw,
                           "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master"
                           " WHERE name = 'sqlite_autoindex_vals_1'",
                           -1, &st, nullptr);
        // Also covers a failed prepare: st is then null and the step does not return SQLITE_ROW.
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
        const long page = sqlite3_column_int64(st, 0);
        const long pageSize = sqlite3_column_int64(st, 1);
        // The columns are read first because they belong to the current row. The statement must be
        // finalized before the close, which otherwise refuses with a busy error.
        sqlite3_finalize(st);
        sqlite3_close(raw);
        // Opened without O_TRUNC, so the other pages keep their content.
        const int fd = ::open(db.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string garbage(static_cast<std::size_t>(pageSize), 'Z');
        // SQLite numbers pages from 1, hence the minus one: root page 5 with pages of 4096 bytes
        // starts at offset 16384. Exactly one page is overwritten.
        EXPECT_EQ(pageSize, ::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * pageSize));
        ::close(fd);
        break;
      }
    }
    if (!c.copyWhole) {
      ASSERT_TRUE(testsupport::WriteFile(Registry::ViewPathFor(db), std::string(4096, '\x13')));
    }

    Registry reg(db);
    // A repaired store counts as opened. Callers learn of the repair from RepairNote, not from an
    // error.
    ASSERT_EQ(0u, reg.OpenError());
    EXPECT_NE(std::string::npos, reg.RepairNote().find("could not be read; moved aside as")) << reg.RepairNote();
    // The note speaks of default settings whenever the copy is unusable, even in the index page
    // case, where the agent id is still rescued.
    EXPECT_NE(std::string::npos, reg.RepairNote().find(c.copyWhole ? "rebuilt from" : "with default settings"))
        << reg.RepairNote();
    RegValue v;
    EXPECT_EQ(c.idKept ? 0u : 2u, reg.QueryValue(kLM, agentKey, "AgentID", &v));
    if (c.idKept) {
      std::uint32_t id = 0;
      ASSERT_EQ(sizeof id, v.data.size());
      std::memcpy(&id, v.data.data(), sizeof id);
      EXPECT_EQ(4714u, id);
    }
    // Only the id is carried over from a damaged store. In the index page case the id survives,
    // yet "Log Path" is expected to be gone, because other values come back from a whole copy
    // alone.
    EXPECT_EQ(c.copyWhole ? 0u : 2u, reg.QueryValue(kLM, agentKey, "Log Path", &v));
    // Writable again, the damaged file kept for inspection, and whole at the next open.
    EXPECT_EQ(0u, reg.CreateKeyPath(kLM, agentKey));
    EXPECT_EQ(0u, SetDword(reg, agentKey, "Written", 1));
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
      // rfind with position 0 tests for a prefix, so whatever follows "damaged-" in the name does
      // not matter.
      if (entry.path().filename().string().rfind("registry.db.damaged-", 0) == 0) ++aside;
    }
    EXPECT_EQ(1u, aside);
    // A second open finds the rebuilt file whole: an empty note means it was not repaired again,
    // and "Written" is still there.
    Registry again(db);
    EXPECT_EQ(0u, again.OpenError());
    EXPECT_EQ("", again.RepairNote());
    EXPECT_EQ(0u, again.QueryValue(kLM, agentKey, "Written", &v));
  }
}

// Two processes writing at once: every write lands and the store stays whole.
TEST(RegistryStore, ConcurrentWritersLoseNothing) {
  testsupport::TempRoot root;
  const std::string db = root.Join("shared.db");
  { Registry setup(db); ASSERT_EQ(0u, setup.CreateKeyPath(kLM, "Shared")); }
  constexpr int kWrites = 150;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    // The set-up store above was closed by its block before this point. An SQLite connection must
    // not be carried across a fork, so each child opens its own.
    pid_t pid = fork();
    if (pid == 0) {
      Registry reg(db);
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        // The writer number keeps the names apart, so no write replaces another and each one can
        // be counted at the end.
        const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
        if (SetDword(reg, "Shared", name, static_cast<std::uint32_t>(i)) != 0) ++failures;
        // Both writers race to create the same ten parents: i = 23 gives Shared\Sub3\w0_23 in one
        // and Shared\Sub3\w1_23 in the other.
        if (reg.CreateKeyPath(kLM, "Shared\\Sub" + std::to_string(i % 10) + "\\" + name) != 0) ++failures;
      }
      // _exit keeps the child from running the parent's test framework and exit handlers. The
      // count is reduced to 0 or 1 because an exit status holds only 8 bits: 256 failures would
      // read as 0.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Registry reg(db);
  std::vector<std::string> names;
  ASSERT_EQ(0u, reg.EnumValueNames(kLM, "Shared", &names));
  // Two writers with 150 values each give 300. The subkeys made under the same key are not among
  // the value names.
  EXPECT_EQ(static_cast<std::size_t>(2 * kWrites), names.size());
  std::vector<std::string> subkeys;
  ASSERT_EQ(0u, reg.EnumSubkeyNames(kLM, "Shared", &subkeys));
  EXPECT_EQ(10u, subkeys.size()) << "keys created by both writers are not duplicated";
}

// A process that may not write (a user's tray) reads the store and gets 5 on writes.
TEST(RegistryStore, ReaderWithoutWriteAccessReadsAndIsDenied) {
  testsupport::TempRoot root;
  const std::string db = root.Join("ro/registry.db");
  {
    Registry reg(db);
    ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "Software\\Coravel\\Quorlane"));
    ASSERT_EQ(0u, SetSz(reg, "Software\\Coravel\\Quorlane", "LastSpeedMbs", "12.5"));
  }
  // Lets another user pass through the directory to reach the store.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change its group. A child that is not root owns the file itself, so there the write
    // bits are taken away instead.
    if (getuid() == 0) {
      // Root passes permission checks: drop to an unprivileged user for the check.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    } else {
      chmod(db.c_str(), 0444);
    }
    Registry reg(db);
    RegValue v;
    // Each step has its own exit code, so the parent's failure message tells which one went wrong:
    // 11 for the read, 12 for the text, 13 for a write that was not refused with 5.
    if (reg.QueryValue(kLM, "Software\\Coravel\\Quorlane", "LastSpeedMbs", &v) != 0) _exit(11);
    if (platform::SzText(v) != "12.5") _exit(12);
    if (SetSz(reg, "Software\\Coravel\\Quorlane", "LastSpeedMbs", "1") != 5) _exit(13);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Opened again with full rights to show that the refused write of "1" left the old text in
  // place.
  Registry reg(db);
  RegValue v;
  ASSERT_EQ(0u, reg.QueryValue(kLM, "Software\\Coravel\\Quorlane", "LastSpeedMbs", &v));
  EXPECT_EQ("12.5", platform::SzText(v));
}

}  // namespace

namespace {

bool CanRunAsNobody() { return getuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 && access("/usr/bin/sqlite3", X_OK) == 0; }

// setpriv switches user and then executes the rest of the arguments in its own place, so the
// output and exit code are those of the wrapped program. Clearing the groups drops root's
// supplementary ones, which could otherwise still grant access.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// Another user holding a read transaction open on what they can read (the way
// `sqlite3 -readonly` with BEGIN does) must not make the writer wait or fail.
TEST(RegistryStore, UnprivilegedReaderHoldingATransactionDoesNotHoldUpWrites) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and sqlite3 to act as another user";
  testsupport::TempRoot root;
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const std::string db = root.Join("var/lib/quorlane/registry.db");
  const std::string view = Registry::ViewPathFor(db);
  Registry reg(db);
  reg.SetBusyTimeoutMs(1000);  // a blocked write fails fast instead of after 15 s
  ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "Software\\Coravel\\Quorlane"));
  ASSERT_EQ(0u, SetDword(reg, "Software\\Coravel\\Quorlane", "Counter", 0));

  struct stat st {};
  ASSERT_EQ(0, stat(db.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777) << "only writers open the store itself";
  ASSERT_EQ(0, stat(view.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777) << "every user reads the published copy";
  EXPECT_NE(0, testsupport::Run(AsNobody({"/usr/bin/sqlite3", "-readonly", db, "SELECT 1"})).exitCode);

  const std::string script = root.Join("hold.sql");
  // BEGIN alone takes no lock in SQLite; the SELECT after it starts the read transaction.
  // "holding" tells the test that this has happened, and the sleep keeps the transaction open for
  // 4 seconds.
  ASSERT_TRUE(testsupport::WriteFile(script, "BEGIN;\nSELECT count(*) FROM vals;\n.print holding\n.system sleep 4\nCOMMIT;\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0644));
  testsupport::Child reader(AsNobody({"/usr/bin/sqlite3", "-readonly", view}), {}, script);
  ASSERT_TRUE(reader.WaitForOutput("holding", 10000)) << reader.Err();
  for (std::uint32_t i = 1; i <= 20; ++i) {
    ASSERT_EQ(0u, SetDword(reg, "Software\\Coravel\\Quorlane", "Counter", i)) << "write " << i;
  }
  // Guards the meaning of the test: if the 20 writes outlasted the sleep, the later ones would
  // have met no open reader.
  EXPECT_TRUE(reader.Running()) << "the transaction was still open during the writes";
  testsupport::ProcessResult done;
  ASSERT_TRUE(reader.Wait(15000, &done));
  EXPECT_EQ(0, done.exitCode) << done.err;

  // The published copy holds the last write.
  testsupport::ProcessResult read = testsupport::Run(
      AsNobody({"/usr/bin/sqlite3", "-readonly", view, "SELECT hex(data) FROM vals WHERE name='Counter'"}));
  // The last value is 20, which is 0x14, stored with the lowest byte first as 14 00 00 00. The
  // newline comes from sqlite3.
  EXPECT_EQ("14000000\n", read.out) << read.err;
}

// A reader that keeps its store open (a tray) sees each newer published copy.
TEST(RegistryStore, OpenReaderSeesLaterWrites) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  testsupport::TempRoot root;
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const std::string db = root.Join("var/lib/quorlane/registry.db");
  Registry reg(db);
  ASSERT_EQ(0u, reg.CreateKeyPath(kLM, "Software\\Coravel\\Quorlane"));
  ASSERT_EQ(0u, SetDword(reg, "Software\\Coravel\\Quorlane", "Counter", 1));
  // The two pipes fix the order of steps: the child reads 1 and reports, the parent writes 2 and
  // signals, then the child reads again through the same open store.
  int toChild[2], toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    Registry reader(db);
    // A failed query or a wrong size yields 0, which matches neither of the expected values 1 and
    // 2.
    auto counter = [&] {
      RegValue v;
      std::uint32_t n = 0;
      if (reader.QueryValue(kLM, "Software\\Coravel\\Quorlane", "Counter", &v) == 0 && v.data.size() == 4)
        std::memcpy(&n, v.data.data(), 4);
      return n;
    };
    char c = reader.ReadsPublishedCopy() && counter() == 1 ? 'y' : 'n';
    if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(11);
    _exit(counter() == 2 ? 0 : 12);
  }
  char c = 0;
  ASSERT_EQ(1, read(toParent[0], &c, 1));
  EXPECT_EQ('y', c);
  // Must be complete before the byte is sent below, since the child reads the counter as soon as
  // that byte arrives.
  ASSERT_EQ(0u, SetDword(reg, "Software\\Coravel\\Quorlane", "Counter", 2));
  ASSERT_EQ(1, write(toChild[1], "x", 1));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

}  // namespace
