/*
 * Keeps a tree of keys and typed values, shaped like the Windows registry, in an SQLite database
 * and answers with Win32 error numbers. The constructor opens the store and, when it is damaged,
 * rebuilds it and puts the kept values back. Key and value calls take the object's lock, turn a
 * backslash path into a key id with FindKey, then run their statements. After a committed change
 * Publish replaces a copy that other users may read; a process that cannot open the store reads
 * that copy and moves to a newer one at its next lookup.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/types.h"

namespace platform {
namespace {

// Row ids of the two roots. They must match the ids inserted at the end of kSchema, because RootId
// starts every path walk from them.
constexpr std::int64_t kLocalMachineId = 1;
constexpr std::int64_t kCurrentUserId = 2;

// NOCASE makes lookups and the UNIQUE rules ignore the case of ASCII letters, so "Software" and
// "SOFTWARE" are one key that keeps its first spelling. The ids give the enumeration order;
// AUTOINCREMENT keeps the id of a deleted value from being used again. Each statement can be
// repeated on a store that is partly laid out.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key_id, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, 0, 'HKEY_LOCAL_MACHINE');"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(2, 0, 'HKEY_CURRENT_USER');";

std::uint32_t ErrorFromSqlite(int code) {
  // The low byte is the primary code, so extended codes map as well: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xFF is 5, SQLITE_BUSY.
  switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_SHARING_VIOLATION;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN: return ERROR_PATH_NOT_FOUND;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    case SQLITE_IOERR: return ERROR_CANTWRITE;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    default: return ERROR_BADDB;
  }
}

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter, and an
// empty path gives no parts, which callers take as the root itself.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// A prepared statement that finalises itself.
class Statement {
 public:
  // A failed prepare is remembered in rc_ and returned by Step, so callers need to check only the
  // result of Step.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int prepareResult() const { return rc_; }
  Statement& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's string may be gone
    // before Step runs.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, const void* data, std::size_t size) {
    static const char kEmpty = 0;
    // A null pointer would bind SQL NULL, which the NOT NULL data column refuses; the address of a
    // real byte with size 0 binds an empty blob instead.
    sqlite3_bind_blob(stmt_, i, size ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class WriteTransaction {
 public:
  // IMMEDIATE takes the write lock at the start, so what a method reads inside the transaction
  // cannot be changed by another writer before its own insert or delete.
  explicit WriteTransaction(sqlite3* db) : db_(db) { rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  int beginResult() const { return rc_; }
  int Commit() {
    // Set before the COMMIT, because from here on this method does any rollback itself and the
    // destructor must not.
    done_ = true;
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // A COMMIT that fails, for instance as busy, can leave the transaction open; without the
    // ROLLBACK the next BEGIN on this connection would fail.
    if (rc != SQLITE_OK) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

// Every name the query gives for one key id, in creation order.
std::uint32_t CollectNames(sqlite3* db, const char* sql, std::int64_t id, std::vector<std::string>* names) {
  Statement st(db, sql);
  st.Bind(1, id);
  // Old contents go first, so a key without entries gives an empty list. When a later step fails,
  // the names read up to then stay in the list beside the error.
  names->clear();
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    names->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

std::int64_t RootId(RegRoot root) { return root == RegRoot::LocalMachine ? kLocalMachineId : kCurrentUserId; }

struct KeptName {
  RegRoot root;
  std::string path;
  std::string name;
};

// Guards the list that KeptNames returns by reference: held while a name is added and while
// Rebuild takes its copy.
std::mutex gKeptLock;
// The agent's identity: a new one would make its results look like another
// household's. The agent key's path is the one of the agent's settings.
std::vector<KeptName>& KeptNames() {
  static std::vector<KeptName> names = {{RegRoot::LocalMachine, "Software\\Coravel\\Quorlane", "AgentID"},
                                        {RegRoot::CurrentUser, "Software\\Coravel\\Quorlane", "AgentID"}};
  return names;
}

// One value read straight from a store that may be damaged; false when any
// step of the way cannot be read. The tables are scanned rather than looked up
// through their indexes, so only the pages up to the rows are needed.
bool ReadRaw(sqlite3* db, const KeptName& kept, RegValue* out) {
  std::int64_t id = RootId(kept.root);
  for (const std::string& part : SplitPath(kept.path)) {
    Statement key(db, "SELECT id FROM keys NOT INDEXED WHERE parent=? AND name=?");
    key.Bind(1, id).Bind(2, part);
    if (key.Step() != SQLITE_ROW) return false;
    id = sqlite3_column_int64(key.get(), 0);
  }
  Statement val(db, "SELECT type, data FROM vals NOT INDEXED WHERE key_id=? AND name=?");
  val.Bind(1, id).Bind(2, kept.name);
  if (val.Step() != SQLITE_ROW) return false;
  out->type = static_cast<RegType>(sqlite3_column_int(val.get(), 0));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(val.get(), 1));
  // For an empty blob SQLite returns a null pointer and a size of 0, which gives empty data here.
  out->data.assign(data, data + sqlite3_column_bytes(val.get(), 1));
  return true;
}

// "ok" from SQLite's quick check, with both tables of the layout present.
bool WholeStore(sqlite3* db) {
  Statement check(db, "PRAGMA quick_check(1)");
  // The argument 1 stops the check at the first problem, as one is enough to refuse the copy.
  if (check.Step() != SQLITE_ROW) return false;
  const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (!verdict || std::strcmp(verdict, "ok") != 0) return false;
  Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals')");
  return tables.Step() == SQLITE_ROW && sqlite3_column_int(tables.get(), 0) == 2;
}

// The caller owns the returned connection and closes it. A failed open may still hand back a
// handle, so that one is closed here.
sqlite3* OpenImmutable(const std::string& path) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + path + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    if (db) sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// Fourteen digits from year to second, so names that end in it sort by time.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

}  // namespace

Registry::Registry(std::string dbPath) : dbPath_(std::move(dbPath)), viewPath_(ViewPathFor(dbPath_)) {
  openError_ = Open();
  // Runs only after Open has returned: the tables exist by then, and Rebuild has let go of the
  // publish lock, which SetValue needs again through Publish.
  if (openError_ == ERROR_SUCCESS) CarryOverKeptValues();
}

// Takes effect only for a Registry constructed afterwards, since the list is read during a rebuild
// and a rebuild happens only while opening.
void Registry::KeepThroughRebuild(RegRoot root, const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> hold(gKeptLock);
  KeptNames().push_back(KeptName{root, path, name});
}

bool Registry::Damaged() {
  struct stat st {};
  // An empty file where a store was: the copy beside it tells that there was one.
  if (::stat(dbPath_.c_str(), &st) == 0 && st.st_size == 0) return paths::FileExists(viewPath_);
  Statement check(db_, "PRAGMA quick_check(1)");
  const int rc = check.Step();
  if (rc == SQLITE_ROW) {
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    return !verdict || std::strcmp(verdict, "ok") != 0;
  }
  // Other failures, such as a busy store, are not taken for damage, so a lock held by another
  // writer does not set off a rebuild.
  return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
}

bool Registry::Rebuild() {
  // Serialised with the other writers' publishing, so two processes that find
  // the damage do not both rebuild.
  const std::string lockPath = dbPath_ + "-publish";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The lock belongs to this open file, not to the process: calling Publish while `hold` lives
  // would open the file again and wait for itself. That is why the kept values are written back
  // later, by the constructor.
  if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
  struct LockHold {
    int fd;
    ~LockHold() {
      if (fd < 0) return;
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } hold{lockFd};
  sqlite3_close_v2(db_);
  db_ = nullptr;
  // Opens by path again, because a handle from before the lock would still point at the old file
  // if another writer has renamed it meanwhile.
  auto reopen = [this](int flags) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return sqlite3_open_v2(dbPath_.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK;
  };
  // Without SQLITE_OPEN_CREATE, so a store that has vanished is a failure here and not a new empty
  // file.
  if (!reopen(SQLITE_OPEN_READWRITE)) return false;
  if (!Damaged()) return true;  // another writer rebuilt it meanwhile

  std::vector<KeptName> names;
  {
    std::lock_guard<std::mutex> kept(gKeptLock);
    names = KeptNames();
  }
  keptValues_.clear();
  for (const KeptName& name : names) {
    RegValue value;
    // Must happen before the store is moved away. A name that cannot be read is passed over and
    // looked for in the published copy below.
    if (ReadRaw(db_, name, &value)) keptValues_.push_back(KeptValue{name.root, name.path, name.name, value});
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;

  const std::string aside = dbPath_ + ".damaged-" + UtcStamp();
  // The damaged file is only renamed, so its contents stay available under the new name.
  if (::rename(dbPath_.c_str(), aside.c_str()) != 0) {
    repairNote_ = "Settings store '" + dbPath_ + "' is damaged and cannot be moved aside: " + std::strerror(errno);
    return false;
  }
  // A journal left beside it belongs to the damaged store, never to the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (paths::FileExists(dbPath_ + suffix)) ::rename((dbPath_ + suffix).c_str(), (aside + suffix).c_str());
  }

  bool fromCopy = false;
  if (sqlite3* view = OpenImmutable(viewPath_)) {
    // Only a copy that passes the check becomes the new store, but single kept values are taken
    // even from one that does not.
    fromCopy = WholeStore(view);
    for (const KeptName& name : names) {
      bool have = false;
      for (const KeptValue& value : keptValues_) have = have || (value.path == name.path && value.name == name.name);
      RegValue value;
      if (!have && ReadRaw(view, name, &value)) keptValues_.push_back(KeptValue{name.root, name.path, name.name, value});
    }
    sqlite3_close_v2(view);
  }
  if (fromCopy && !CopyFileAtomically(viewPath_, dbPath_)) fromCopy = false;
  // Publish gives the copy mode 0644, while the store itself is for its owner alone.
  if (fromCopy) ::chmod(dbPath_.c_str(), 0600);
  // SQLITE_OPEN_CREATE covers the case without a usable copy: the file starts empty and Open then
  // lays out the tables.
  if (!reopen(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;
  repairNote_ = "Settings store '" + dbPath_ + "' could not be read; moved aside as '" + paths::FileName(aside) +
                "' and rebuilt " + (fromCopy ? "from '" + paths::FileName(viewPath_) + "'" : std::string("with default settings")) +
                (keptValues_.empty() ? "" : ", identity kept");
  return true;
}

// Values a rebuilt store lacks are written back from the damaged store or the copy.
void Registry::CarryOverKeptValues() {
  for (const KeptValue& kept : keptValues_) {
    RegValue present;
    // A value that came back with the copy wins; only what cannot be found in the rebuilt store is
    // written.
    if (QueryValue(kept.root, kept.path, kept.name, &present) == ERROR_SUCCESS) continue;
    CreateKeyPath(kept.root, kept.path);
    SetValue(kept.root, kept.path, kept.name, kept.value.type, kept.value.data.data(), kept.value.data.size());
  }
  keptValues_.clear();
}

Registry::~Registry() {
  if (db_) sqlite3_close_v2(db_);
}

// The copy lies beside the store: "registry.db" gives "registry-view.db", and a name without that
// ending, such as "store", gives "store-view".
std::string Registry::ViewPathFor(const std::string& dbPath) {
  const std::string suffix = ".db";
  if (dbPath.size() > suffix.size() && dbPath.compare(dbPath.size() - suffix.size(), suffix.size(), suffix) == 0)
    return dbPath.substr(0, dbPath.size() - suffix.size()) + "-view.db";
  return dbPath + "-view";
}

void Registry::SetBusyTimeoutMs(int ms) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  busyTimeoutMs_ = ms;
  if (db_) sqlite3_busy_timeout(db_, ms);
}

std::uint32_t Registry::Open() {
  auto slash = dbPath_.rfind('/');
  if (slash != std::string::npos) paths::CreateFolders(dbPath_.substr(0, slash), 0755);
  // Asked before the open below, which creates the file. A new store skips the damage check, and a
  // missing one is reported as not found.
  const bool existed = paths::FileExists(dbPath_);
  int rc = sqlite3_open_v2(dbPath_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Not a writer: read what the writers published.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    if (paths::FileExists(viewPath_)) return OpenView();
    // A store from before the published copy existed, readable as it is.
    rc = sqlite3_open_v2(dbPath_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::uint32_t err = existed ? ErrorFromSqlite(rc) : ERROR_FILE_NOT_FOUND;
      if (db_) sqlite3_close_v2(db_);
      db_ = nullptr;
      return err;
    }
  }
  // Set before the damage check, so that the check waits for a busy writer instead of failing at
  // once.
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
  if (existed && !sqlite3_db_readonly(db_, "main") && Damaged() && !Rebuild()) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return ERROR_BADDB;
  }
  // Set again because Rebuild may have replaced the connection, and the timeout belongs to the
  // connection.
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
  // NORMAL syncs once per commit instead of three times.
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_extended_result_codes(db_, 0);
  // Only writers open the store itself; everyone else reads the published copy.
  struct stat st {};
  if (::stat(dbPath_.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0600)
    ::chmod(dbPath_.c_str(), 0600);

  // A store that is already laid out is used as it is, so a read-only process needs no write.
  Statement probe(db_, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals')");
  rc = probe.Step();
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  // Either table missing means the layout is incomplete; kSchema then adds just what is not there.
  if (sqlite3_column_int(probe.get(), 0) != 2) {
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  }
  // A copy older than the store missed a write (a writer ended before publishing).
  struct stat view {};
  if (!sqlite3_db_readonly(db_, "main") &&
      (::stat(viewPath_.c_str(), &view) != 0 || ::stat(dbPath_.c_str(), &st) != 0 ||
       view.st_mtim.tv_sec < st.st_mtim.tv_sec ||
       (view.st_mtim.tv_sec == st.st_mtim.tv_sec && view.st_mtim.tv_nsec < st.st_mtim.tv_nsec))) {
    Publish();
  }
  return ERROR_SUCCESS;
}

// The copy is never written in place (it is replaced whole), so it is read as
// immutable: no locks, no journal, nothing a reader holds that a writer waits for.
std::uint32_t Registry::OpenView() {
  struct stat st {};
  // Taken before the open: if the copy is replaced in between, the older inode and time are
  // remembered, and the next RefreshView sees a difference and opens again.
  if (::stat(viewPath_.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  const std::string uri = "file:" + viewPath_ + "?immutable=1";
  int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return ErrorFromSqlite(rc);
  }
  sqlite3_extended_result_codes(db_, 0);
  viewOnly_ = true;
  viewInode_ = static_cast<unsigned long>(st.st_ino);
  viewChanged_ = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return ERROR_SUCCESS;
}

// A newer copy replaced the one this reader has open: switch to it.
void Registry::RefreshView() {
  if (!viewOnly_) return;
  struct stat st {};
  if (::stat(viewPath_.c_str(), &st) != 0) return;
  const long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Both are compared because an inode number can be used again for a later file, and two copies
  // can carry the same time.
  if (static_cast<unsigned long>(st.st_ino) == viewInode_ && changed == viewChanged_) return;
  sqlite3* old = db_;
  db_ = nullptr;
  // OpenView records the new inode and time only on success, so after a failure the old copy stays
  // in use and the next lookup tries again.
  if (OpenView() == ERROR_SUCCESS) {
    if (old) sqlite3_close_v2(old);
  } else {
    db_ = old;  // keep reading the copy in hand
  }
}

// Copies the store with SQLite's backup into a temporary file and renames that over the copy, so a
// reader finds either the old copy or the new one, never a half-written one. A failure is not
// reported, as the change itself is already committed; the older time stamp lets a later writer's
// Open publish again.
void Registry::Publish() {
  if (viewOnly_ || !db_) return;
  // One writer at a time makes and renames its copy, so a copy taken earlier
  // never replaces a later one. The lock file is the writers' own (0600).
  const std::string lockPath = dbPath_ + "-publish";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return;
  struct LockHold {
    int fd;
    ~LockHold() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } hold{lockFd};
  if (::flock(lockFd, LOCK_EX) != 0) return;
  // In the same folder as the copy, because rename replaces a file in one step only within one
  // file system.
  std::string temp = viewPath_ + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  ::fchmod(fd, 0644);
  ::close(fd);
  sqlite3* copy = nullptr;
  bool ok = sqlite3_open_v2(temp.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    // No journal and no syncs: the temporary file is deleted if anything fails, so it needs no
    // recovery of its own.
    sqlite3_exec(copy, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
    // -1 copies all remaining pages in a single step, so other writers cannot change the store
    // between two parts of the copy.
    ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    // The finish call stands left of && so that it also runs after a failed step; otherwise the
    // backup would stay open on both connections.
    ok = sqlite3_backup_finish(backup) == SQLITE_OK && ok;
  }
  if (copy) sqlite3_close_v2(copy);
  // Readers that have the previous copy open keep its old file until RefreshView notices the new
  // one.
  if (!ok || ::rename(temp.c_str(), viewPath_.c_str()) != 0) ::unlink(temp.c_str());
}

std::shared_ptr<Registry> Registry::Default() {
  static std::mutex lock;
  static std::shared_ptr<Registry> current;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = paths::RegistryDatabase();
  // A changed root folder or an earlier failed open leads to a new object. Callers that still hold
  // the previous one keep it alive through their shared_ptr.
  if (!current || current->DatabasePath() != path || current->OpenError() != 0) {
    current = std::make_shared<Registry>(path);
  }
  return current;
}

// *id is written only when the child is found; "not found" has its own number, so callers can tell
// it from a failed read.
std::uint32_t Registry::FindChild(std::int64_t parent, const std::string& name, std::int64_t* id) {
  Statement st(db_, "SELECT id FROM keys WHERE parent=? AND name=?");
  st.Bind(1, parent).Bind(2, name);
  int rc = st.Step();
  if (rc == SQLITE_ROW) {
    *id = sqlite3_column_int64(st.get(), 0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorFromSqlite(rc);
}

// Callers look the name up first within the same write transaction, so no other writer can add it
// in between and break the UNIQUE rule.
std::uint32_t Registry::InsertChild(std::int64_t parent, const std::string& name, std::int64_t* id) {
  Statement st(db_, "INSERT INTO keys(parent, name) VALUES(?, ?)");
  st.Bind(1, parent).Bind(2, name);
  int rc = st.Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  *id = sqlite3_last_insert_rowid(db_);
  return ERROR_SUCCESS;
}

std::uint32_t Registry::FindKey(RegRoot root, const std::string& path, std::int64_t* id) {
  // The only place that changes copies: the id found here and the statements that use it then run
  // on the same copy, as callers hold lock_ throughout.
  RefreshView();
  if (!db_) return openError_ ? openError_ : ERROR_BADDB;
  std::int64_t current = RootId(root);
  for (const auto& part : SplitPath(path)) {
    // `current` is both input and output: the parent goes in by value, and the result replaces it
    // for the next part. For "A\B" the walk is root, A, B.
    std::uint32_t err = FindChild(current, part, &current);
    if (err) return err;
  }
  *id = current;
  return ERROR_SUCCESS;
}

std::uint32_t Registry::KeyExists(RegRoot root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int64_t id = 0;
  // The result is an error number, so 0 means that the key exists.
  return FindKey(root, path, &id);
}

std::uint32_t Registry::CreateKey(RegRoot root, const std::string& parent, const std::string& name, bool* existed) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The name must be a single part, so empty names and names with an inner backslash are refused.
  if (SplitPath(name).size() != 1) return ERROR_INVALID_PARAMETER;
  std::int64_t parentId = 0;
  if (std::uint32_t err = FindKey(root, parent, &parentId)) return err;
  WriteTransaction tx(db_);
  if (tx.beginResult() != SQLITE_OK) return ErrorFromSqlite(tx.beginResult());
  std::int64_t id = 0;
  std::uint32_t err = FindChild(parentId, SplitPath(name)[0], &id);
  if (err == ERROR_SUCCESS) {
    if (existed) *existed = true;
    // Returning without Commit rolls the empty transaction back, and nothing is published because
    // nothing changed.
    return ERROR_SUCCESS;
  }
  if (err != ERROR_FILE_NOT_FOUND) return err;
  if ((err = InsertChild(parentId, SplitPath(name)[0], &id))) return err;
  if (int rc = tx.Commit(); rc != SQLITE_OK) return ErrorFromSqlite(rc);
  Publish();
  if (existed) *existed = false;
  return ERROR_SUCCESS;
}

std::uint32_t Registry::CreateKeyPath(RegRoot root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!db_) return openError_ ? openError_ : ERROR_BADDB;
  std::int64_t id = 0;
  // An existing path returns before any write lock is taken, so this also succeeds for a process
  // that can only read.
  if (FindKey(root, path, &id) == ERROR_SUCCESS) return ERROR_SUCCESS;
  WriteTransaction tx(db_);
  if (tx.beginResult() != SQLITE_OK) return ErrorFromSqlite(tx.beginResult());
  std::int64_t current = RootId(root);
  for (const auto& part : SplitPath(path)) {
    std::uint32_t err = FindChild(current, part, &current);
    if (err == ERROR_FILE_NOT_FOUND) err = InsertChild(current, part, &current);
    // The destructor of tx rolls back, so parents inserted earlier in this loop do not remain when
    // a later part fails.
    if (err) return err;
  }
  return Published(tx.Commit());
}

std::uint32_t Registry::DeleteKey(RegRoot root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int64_t id = 0;
  if (std::uint32_t err = FindKey(root, path, &id)) return err;
  // An empty path leads to the root's own id, and the roots must stay because every path starts
  // there.
  if (id == RootId(root)) return ERROR_ACCESS_DENIED;
  WriteTransaction tx(db_);
  if (tx.beginResult() != SQLITE_OK) return ErrorFromSqlite(tx.beginResult());
  Statement children(db_, "SELECT count(*) FROM keys WHERE parent=?");
  children.Bind(1, id);
  int rc = children.Step();
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  // Only a key without subkeys can go, so no child is left with a parent id that no longer exists.
  if (sqlite3_column_int64(children.get(), 0) > 0) return ERROR_ACCESS_DENIED;
  // The layout ties no deletion to the key row, so its values are removed here; both deletions
  // share one transaction and happen together or not at all.
  Statement values(db_, "DELETE FROM vals WHERE key_id=?");
  if ((rc = values.Bind(1, id).Step()) != SQLITE_DONE) return ErrorFromSqlite(rc);
  Statement key(db_, "DELETE FROM keys WHERE id=?");
  if ((rc = key.Bind(1, id).Step()) != SQLITE_DONE) return ErrorFromSqlite(rc);
  return Published(tx.Commit());
}

std::uint32_t Registry::QueryValue(RegRoot root, const std::string& path, const std::string& name, RegValue* out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int64_t id = 0;
  if (std::uint32_t err = FindKey(root, path, &id)) return err;
  Statement st(db_, "SELECT type, data FROM vals WHERE key_id=? AND name=?");
  st.Bind(1, id).Bind(2, name);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  // `out` may be null when only the presence of the value matters.
  if (out) {
    out->type = static_cast<RegType>(sqlite3_column_int64(st.get(), 0));
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 1));
    int size = sqlite3_column_bytes(st.get(), 1);
    out->data.assign(bytes, bytes + size);
  }
  return ERROR_SUCCESS;
}

std::uint32_t Registry::SetValue(RegRoot root, const std::string& path, const std::string& name, RegType type,
                                 const void* data, std::size_t size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A null pointer is fine with size 0 and stores an empty value.
  if (!data && size) return ERROR_INVALID_PARAMETER;
  std::int64_t id = 0;
  // The key must exist already; a missing one gives "not found" and is not created here.
  if (std::uint32_t err = FindKey(root, path, &id)) return err;
  // An upsert keeps the value's row, so it keeps its place in the enumeration order.
  Statement st(db_,
               "INSERT INTO vals(key_id, name, type, data) VALUES(?, ?, ?, ?) "
               "ON CONFLICT(key_id, name) DO UPDATE SET type=excluded.type, data=excluded.data");
  st.Bind(1, id).Bind(2, name).Bind(3, static_cast<std::int64_t>(type)).BindBlob(4, data, size);
  int rc = st.Step();
  // A finished INSERT reports SQLITE_DONE, but Published takes only SQLITE_OK as success. The
  // single statement commits by itself, so the data is stored before the copy is made.
  return Published(rc == SQLITE_DONE ? SQLITE_OK : rc);
}

std::uint32_t Registry::DeleteValue(RegRoot root, const std::string& path, const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int64_t id = 0;
  if (std::uint32_t err = FindKey(root, path, &id)) return err;
  Statement st(db_, "DELETE FROM vals WHERE key_id=? AND name=?");
  st.Bind(1, id).Bind(2, name);
  int rc = st.Step();
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  // The DELETE also succeeds when no row matched, so the row count shows a missing value; then
  // there is nothing to publish.
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  return Published(SQLITE_OK);
}

std::uint32_t Registry::EnumValueNames(RegRoot root, const std::string& path, std::vector<std::string>* names) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int64_t id = 0;
  if (std::uint32_t err = FindKey(root, path, &id)) return err;
  // SetValue updates in place, so a changed value keeps its position, while one deleted and set
  // again moves to the end.
  return CollectNames(db_, "SELECT name FROM vals WHERE key_id=? ORDER BY id", id, names);
}

std::uint32_t Registry::EnumSubkeyNames(RegRoot root, const std::string& path, std::vector<std::string>* names) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int64_t id = 0;
  if (std::uint32_t err = FindKey(root, path, &id)) return err;
  return CollectNames(db_, "SELECT name FROM keys WHERE parent=? ORDER BY id", id, names);
}

std::uint32_t Registry::Fail(int sqliteCode) { return ErrorFromSqlite(sqliteCode); }

// The last step of a write: the argument, often a Commit, is evaluated before this runs, so only a
// committed change is copied and a failed one leaves the copy alone.
std::uint32_t Registry::Published(int sqliteCode) {
  if (sqliteCode != SQLITE_OK) return ErrorFromSqlite(sqliteCode);
  Publish();
  return ERROR_SUCCESS;
}

// Stores the text with one closing zero byte, so "abc" takes 4 bytes and an empty text takes 1.
RegValue MakeSz(const std::string& text, RegType type) {
  RegValue v;
  v.type = type;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

RegValue MakeDword(std::uint32_t value) {
  RegValue v;
  v.type = RegType::Dword;
  v.data.resize(4);
  // Copied in the machine's own byte order: on a little-endian machine 1 is stored as the bytes 1,
  // 0, 0, 0.
  std::memcpy(v.data.data(), &value, 4);
  return v;
}

std::string SzText(const RegValue& value) {
  std::string text(value.data.begin(), value.data.end());
  // Ends at the first zero byte, so data with or without a closing zero gives the same text, and
  // anything after the first zero is dropped.
  auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace platform
