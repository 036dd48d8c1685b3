// Our binaries find their own libraries beside themselves and nowhere else:
// no empty RUNPATH element, which would mean the current folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/Process.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
const std::string kBin = QUORLANE_BIN_DIR;

bool IsElf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

TEST(RunPath, EveryBuiltBinarySearchesOnlyItsOwnFolder) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kBin)) {
    if (!entry.is_regular_file() || !IsElf(entry.path())) continue;
    auto dynamic = testsupport::Run({"readelf", "-d", entry.path().string()});
    ASSERT_EQ(0, dynamic.exitCode) << dynamic.err;
    const std::size_t at = dynamic.out.find("runpath: [");
    if (at == std::string::npos) {
      EXPECT_EQ(std::string::npos, dynamic.out.find("(RPATH)")) << entry.path();
      continue;
    }
    const std::size_t start = at + 10;
    EXPECT_EQ("$ORIGIN", dynamic.out.substr(start, dynamic.out.find(']', start) - start)) << entry.path();
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no binary with a RUNPATH in " << kBin;
}

// The registry tool run as root from a folder holding a library named as one it needs.
TEST(RunPath, ALibraryInTheCurrentFolderIsNotLoaded) {
  testsupport::TempRoot root;
  const std::string folder = root.Join("cwd");
  fs::create_directories(folder);
  fs::copy_file(std::string(QUORLANE_PLANTED_LIBRARY), folder + "/libsqlite3.so.0");
  auto run = testsupport::Run({"sh", "-c", "cd \"$0\" && exec \"$1\" query 'HKLM\\Software\\Coravel'", folder,
                               kBin + "/quorlane-reg"},
                              {"QUORLANE_ROOT=" + root.path()});
  EXPECT_FALSE(fs::exists(folder + "/planted-library-ran")) << run.out << run.err;
}

}  // namespace
