// quorlane-reg checks everything it is given before it creates or changes the store.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

const std::string kTool = std::string(QUORLANE_BIN_DIR) + "/quorlane-reg";
const char* const kKey = "HKLM\\Software\\Coravel\\Quorlane";

TEST(RegTool, BadInputChangesNothing) {
  testsupport::TempRoot root;
  const std::vector<std::string> env = {"QUORLANE_ROOT=" + root.path()};
  // The store is looked for below QUORLANE_ROOT, so its absence shows that a refused call stopped
  // before opening it.
  const std::string store = root.path() + "/var/lib/quorlane/registry.db";

  auto misspelt = testsupport::Run({kTool, "qurey", kKey}, env);
  EXPECT_EQ(2, misspelt.exitCode);
  EXPECT_NE(std::string::npos, misspelt.err.find("usage:"));
  EXPECT_FALSE(std::filesystem::exists(store)) << "a misspelt verb created the store";

  // Each row breaks a rule of its type. 0x100000000 is 2^32, one past the largest REG_DWORD; "abc"
  // as REG_BINARY has three hex digits, which make no whole number of bytes; " 5", "-1" and "+7"
  // carry a space or sign that strtoul would let through.
  const struct {
    const char* type;
    const char* data;
  } bad[] = {{"REG_DWORD", "abc"}, {"REG_DWORD", " 5"}, {"REG_DWORD", "-1"}, {"REG_DWORD", "0x100000000"},
             {"REG_QWORD", "+7"}, {"REG_BINARY", " f-1"}, {"REG_BINARY", "0g"}, {"REG_BINARY", "abc"},
             {"REG_NONSENSE", "1"}};
  for (const auto& c : bad) {
    auto r = testsupport::Run({kTool, "add", std::string(kKey) + "\\New", "/v", "X", "/t", c.type, "/d", c.data}, env);
    EXPECT_EQ(2, r.exitCode) << c.type << " '" << c.data << "'";
    EXPECT_NE(std::string::npos, r.err.find("invalid data")) << c.type << " '" << c.data << "'";
  }
  // One check after the loop is enough, since a store made by any of the calls would still be
  // there.
  EXPECT_FALSE(std::filesystem::exists(store)) << "bad data created the store or the key path";

  // This first valid write creates the store, so it has to follow the check above. Mixed-case
  // digits go in and upper case comes out.
  auto good = testsupport::Run({kTool, "add", kKey, "/v", "B", "/t", "REG_BINARY", "/d", "0fFF"}, env);
  ASSERT_EQ(0, good.exitCode) << good.err;
  auto query = testsupport::Run({kTool, "query", kKey}, env);
  EXPECT_NE(std::string::npos, query.out.find("B    REG_BINARY    0FFF")) << query.out;
  EXPECT_EQ(std::string::npos, query.out.find("New")) << "no key made for a refused value";
}

}  // namespace
