/*
 * Makes a unique folder, points QUORLANE_ROOT at it for the life of the object, then restores the
 * variable and deletes the folder tree. The variable belongs to the whole process, so nested
 * objects must end in reverse order of their making.
 */
#include "support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempRoot::TempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorlane-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* prev = std::getenv("QUORLANE_ROOT")) {
    hadPrevious_ = true;
    previousRoot_ = prev;
  }
  setenv("QUORLANE_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadPrevious_) {
    setenv("QUORLANE_ROOT", previousRoot_.c_str(), 1);
  } else {
    // A variable that was absent is removed, since getenv would report an empty one as set.
    unsetenv("QUORLANE_ROOT");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempRoot::Join(const std::string& relative) const { return path_ + "/" + relative; }

bool WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
