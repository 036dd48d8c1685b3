// A registry with Windows semantics, stored in one SQLite database shared by
// every process of the agent (service, trays, installer helpers).
//
// Keys are "\"-separated paths under a root; key and value names compare
// without regard to ASCII case; values enumerate in creation order (replacing
// a value keeps its place). Results are Win32 error numbers: 0 success,
// 2 not found, 5 access denied (read-only database), 234 more data,
// 1630 unsupported type, 1009 corrupt database.
//
// The store itself is private to the writers (mode 0600). After every write
// they publish a copy beside it ("registry.db" -> "registry-view.db", mode
// 0644) by an atomic rename; other users' processes read that copy without
// any lock, so no reader can delay or block a write.
//
// A writer that finds the store damaged (it cannot be read, fails SQLite's
// quick check, or is empty while a copy exists) moves it aside as
// "registry.db.damaged-<time>" and rebuilds it from the published copy when
// that copy is whole, else as a new empty store; the values named by
// KeepThroughRebuild are carried over from whichever copy still has them.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace platform {

enum class RegRoot { LocalMachine, CurrentUser };

enum class RegType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  Qword = 11,
};

struct RegValue {
  RegType type = RegType::None;
  std::vector<std::uint8_t> data;  // REG_SZ: UTF-8 bytes with the terminating NUL
};

class Registry {
 public:
  // Opens (creating when allowed) the database at dbPath; a process that may
  // not write it reads the published copy. A database that cannot be opened
  // makes every call fail with the error it met.
  explicit Registry(std::string dbPath);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The database of the current QUORLANE_ROOT; reopened when the root changes.
  static std::shared_ptr<Registry> Default();

  const std::string& DatabasePath() const { return dbPath_; }
  // 0 once the database is usable, else the error met opening it.
  std::uint32_t OpenError() const { return openError_; }
  // True when this process reads the published copy (and may not write).
  bool ReadsPublishedCopy() const { return viewOnly_; }
  // The published copy's path for a store at dbPath.
  static std::string ViewPathFor(const std::string& dbPath);
  // One line on what a rebuild at open did ("" when the store was whole), for
  // the caller's log.
  const std::string& RepairNote() const { return repairNote_; }
  // A value that a rebuilt store takes over from any copy that still holds it,
  // besides the agent's id (always kept); registered before the store is opened.
  static void KeepThroughRebuild(RegRoot root, const std::string& path, const std::string& name);
  // How long a call waits for another writer's lock (15 s unless set).
  void SetBusyTimeoutMs(int ms);

  std::uint32_t KeyExists(RegRoot root, const std::string& path);
  // Creates `name` under `parent` (which must exist). *existed tells whether it was there.
  std::uint32_t CreateKey(RegRoot root, const std::string& parent, const std::string& name,
                          bool* existed = nullptr);
  // Creates every missing key along the path.
  std::uint32_t CreateKeyPath(RegRoot root, const std::string& path);
  // Deletes a key that has no subkeys (5 when it has some), with its values.
  std::uint32_t DeleteKey(RegRoot root, const std::string& path);

  std::uint32_t QueryValue(RegRoot root, const std::string& path, const std::string& name,
                           RegValue* out);
  // The key must exist (2 otherwise).
  std::uint32_t SetValue(RegRoot root, const std::string& path, const std::string& name,
                         RegType type, const void* data, std::size_t size);
  std::uint32_t DeleteValue(RegRoot root, const std::string& path, const std::string& name);
  // Value names in creation order; subkey names in creation order.
  std::uint32_t EnumValueNames(RegRoot root, const std::string& path,
                               std::vector<std::string>* names);
  std::uint32_t EnumSubkeyNames(RegRoot root, const std::string& path,
                                std::vector<std::string>* names);

 private:
  std::uint32_t Open();
  std::uint32_t FindKey(RegRoot root, const std::string& path, std::int64_t* id);
  std::uint32_t FindChild(std::int64_t parent, const std::string& name, std::int64_t* id);
  std::uint32_t InsertChild(std::int64_t parent, const std::string& name, std::int64_t* id);
  std::uint32_t Fail(int sqliteCode);
  std::uint32_t OpenView();
  // True when the open store cannot be read or fails the quick check.
  bool Damaged();
  // Moves the damaged store aside and puts a new one in its place; `db_` is
  // closed on return. Values to carry over are left in keptValues_.
  bool Rebuild();
  void CarryOverKeptValues();
  void RefreshView();
  // Writes the published copy; called after each committed write.
  void Publish();
  // The error of a finished write; a committed one is published first.
  std::uint32_t Published(int sqliteCode);

  std::string dbPath_;
  std::string viewPath_;
  bool viewOnly_ = false;
  unsigned long viewInode_ = 0;
  long long viewChanged_ = 0;
  int busyTimeoutMs_ = 15000;
  sqlite3* db_ = nullptr;
  std::uint32_t openError_ = 0;
  std::string repairNote_;
  struct KeptValue {
    RegRoot root;
    std::string path;
    std::string name;
    RegValue value;
  };
  std::vector<KeptValue> keptValues_;
  std::recursive_mutex lock_;
};

// Helpers for the common value kinds.
RegValue MakeSz(const std::string& text, RegType type = RegType::Sz);
RegValue MakeDword(std::uint32_t value);
// Text of a REG_SZ/REG_EXPAND_SZ value without its terminating NUL.
std::string SzText(const RegValue& value);

}  // namespace platform
