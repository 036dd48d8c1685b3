// quorlane-reg: each fault in its own Linux-worded line with the fix, exit
// status 2 for a bad command line (checked before the store is opened or
// made), 1 for what the store refuses or lacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kTool = std::string(QUORLANE_BIN_DIR) + "/quorlane-reg";
// The add of value B below creates this key; the cases before it rely on its absence from the
// fresh root.
const char* const kKey = "HKLM\\Software\\Coravel\\Quorlane";

TEST(RegTool, HelpGoesToStandardOutput) {
  for (const char* help : {"--help", "-h", "/?"}) {
    auto r = testsupport::Run({kTool, help});
    EXPECT_EQ(0, r.exitCode) << help;
    EXPECT_EQ(0u, r.out.rfind("Usage: quorlane-reg query", 0)) << help << r.out;
    EXPECT_EQ("", r.err) << help;
  }
  auto version = testsupport::Run({kTool, "--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(quorlane-reg \d+(\.\d+){3}\n)"))) << version.out;
}

// The steps share one root and their order matters: refused commands first, then a query while no
// store exists, then the first good add, then lookups that need the store. Moving the add earlier
// would defeat both checks that the store is absent.
TEST(RegTool, BadInputIsRefusedInOneLineAndChangesNothing) {
  testsupport::TempRoot root;
  const std::vector<std::string> env = {"QUORLANE_ROOT=" + root.path()};
  const std::string store = root.path() + "/var/lib/quorlane/registry.db";
  const std::string newKey = std::string(kKey) + "\\New";
  // Each row holds the arguments after the program name and the middle of the expected message;
  // the loop adds the program prefix and the usage hint. The first row has no arguments at all.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "a verb is missing: query, add or delete"},
      {{"qurey", kKey}, "unknown verb 'qurey': use query, add or delete"},
      {{"query"}, "a key is missing after query, such as HKLM\\Software\\Coravel\\Quorlane"},
      {{"query", "HKXX\\Software"}, "the key 'HKXX\\Software' must begin with HKLM\\ or HKCU\\"},
      {{"query", kKey, "/x"}, "unknown option '/x'"},
      {{"add", kKey, "/v"}, "/v needs a value"},
      {{"add", newKey, "/v", "X", "/t", "REG_BANANA", "/d", "1"},
       "invalid type 'REG_BANANA': use REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD or REG_BINARY"},
      {{"add", newKey, "/t", "REG_DWORD", "/d", "1"}, "/t and /d need /v <name>"},
      {{"query", kKey, "/t", "REG_DWORD"}, "/t and /d go only with add"},
      {{"delete", "HKLM"}, "the root key HKLM cannot be deleted"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, env);
    EXPECT_EQ(2, r.exitCode) << c.err;
    EXPECT_EQ("quorlane-reg: " + c.err + " (quorlane-reg --help shows the usage)\n", r.err);
    EXPECT_EQ("", r.out);
  }

  // Data that does not fit its type. 0x100000000 is 4294967296, one more than 32 bits hold; "abc"
  // has an odd number of hex digits, so it makes no whole bytes; " f-1" and "0g" have an even
  // length and fail on their characters. Leading spaces and signs are refused too.
  const struct {
    const char* type;
    const char* data;
  } bad[] = {{"REG_DWORD", "abc"}, {"REG_DWORD", " 5"}, {"REG_DWORD", "-1"}, {"REG_DWORD", "0x100000000"},
             {"REG_QWORD", "+7"}, {"REG_BINARY", " f-1"}, {"REG_BINARY", "0g"}, {"REG_BINARY", "abc"}};
  for (const auto& c : bad) {
    auto r = testsupport::Run({kTool, "add", newKey, "/v", "X", "/t", c.type, "/d", c.data}, env);
    EXPECT_EQ(2, r.exitCode) << c.type << " '" << c.data << "'";
    EXPECT_EQ("quorlane-reg: invalid data '" + std::string(c.data) + "' for type " + c.type +
                  " (quorlane-reg --help shows the usage)\n",
              r.err);
  }
  // Checked once after both loops, so it covers each refused command above.
  EXPECT_FALSE(std::filesystem::exists(store)) << "bad input created the store or the key path";

  // A fresh machine: the agent has not run, so there is no store to read.
  auto fresh = testsupport::Run({kTool, "query", kKey}, env);
  // Status 1 instead of 2: the command line is correct, but there is no store to answer it.
  EXPECT_EQ(1, fresh.exitCode);
  EXPECT_EQ("quorlane-reg: " + store + ": the store does not exist yet: it is made when the agent first runs\n",
            fresh.err);
  EXPECT_FALSE(std::filesystem::exists(store)) << "a query made the store";

  // The mixed-case digits show that hex input is accepted in either case; the query below prints
  // the same two bytes as 0FFF.
  auto good = testsupport::Run({kTool, "add", kKey, "/v", "B", "/t", "REG_BINARY", "/d", "0fFF"}, env);
  ASSERT_EQ(0, good.exitCode) << good.err;
  auto query = testsupport::Run({kTool, "query", kKey}, env);
  EXPECT_NE(std::string::npos, query.out.find("B    REG_BINARY    0FFF")) << query.out;
  // The refused adds named the subkey New, so its absence from the listing shows that none of them
  // left a key behind.
  EXPECT_EQ(std::string::npos, query.out.find("New")) << "no key made for a refused value";

  // Well-formed requests that the existing store cannot meet. A missing key is reported as such
  // even when a value was asked for, and HKLM\Software cannot go because the good add put Coravel
  // beneath it. These messages carry an error number in place of the usage hint.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } missing[] = {
      {{"query", kKey, "/v", "Nope"}, "no such value 'Nope' in " + std::string(kKey) + " [error 2]"},
      {{"query", newKey, "/v", "Nope"}, "no such key " + newKey + " [error 2]"},
      {{"query", newKey}, "no such key " + newKey + " [error 2]"},
      {{"delete", kKey, "/v", "Nope"}, "no such value 'Nope' in " + std::string(kKey) + " [error 2]"},
      {{"delete", newKey}, "no such key " + newKey + " [error 2]"},
      {{"delete", "HKLM\\Software"}, "delete HKLM\\Software: the key has subkeys: delete them first [error 5]"},
  };
  for (const auto& c : missing) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, env);
    EXPECT_EQ(1, r.exitCode) << c.err;
    EXPECT_EQ("quorlane-reg: " + c.err + "\n", r.err);
  }
}

// Root creates a value of 1, then another user tries to change it, delete it and read it. The two
// writes must fail with the advice to run as root, while the read must work.
TEST(RegTool, ChangesByOtherUsersAskForRoot) {
  // Switching to another user takes root, so without it the test is skipped, not failed.
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  testsupport::TempRoot root;
  // mkdtemp makes the folder for its owner alone; without this the other user could not enter it,
  // and the read at the end would fail.
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const std::vector<std::string> env = {"QUORLANE_ROOT=" + root.path()};
  ASSERT_EQ(0, testsupport::Run({kTool, "add", kKey, "/v", "A", "/t", "REG_DWORD", "/d", "1"}, env).exitCode);
  // Clearing the supplementary groups matters, since root's own groups could otherwise still grant
  // access.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // Puts the setpriv command in front of the tool, so setpriv changes the user and then runs the
  // tool with args.
  auto as = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = nobody;
    argv.push_back(kTool);
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv, env);
  };
  for (const auto& args : std::vector<std::vector<std::string>>{{"add", kKey, "/v", "A", "/t", "REG_DWORD", "/d", "2"},
                                                                {"delete", kKey, "/v", "A"}}) {
    auto r = as(args);
    EXPECT_EQ(1, r.exitCode) << r.err;
    // args[0] is the verb, so the message must name the action that was refused, add or delete.
    EXPECT_EQ("quorlane-reg: " + args[0] + " " + kKey + ": permission denied: run as root [error 5]\n", r.err);
  }
  auto read = as({"query", kKey, "/v", "A"});
  EXPECT_EQ(0, read.exitCode) << read.err;
  // The 1 added in decimal is shown as 0x1; an add that had slipped through would show 0x2, and a
  // delete would leave no line to find.
  EXPECT_NE(std::string::npos, read.out.find("A    REG_DWORD    0x1")) << "the value is unchanged\n" << read.out;
}

}  // namespace
