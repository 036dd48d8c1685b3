/*
 * Keeps received requests in SQLite and answers queries about them. A request is written in two
 * steps: Record saves it with its decoded cells and multipart parts and returns a row id, and
 * SetAnswered later takes that id with the status, which decides whether its results set is new or
 * a repeat. Open has to succeed before either is called. Recording, answering and reading share
 * one connection and take the same mutex, so they run one at a time.
 */
#include "lab/webservices/LabStore.h"

#include <memory>
#include <optional>
#include <utility>

namespace {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// The returned pointer owns the statement and finalizes it on every way out. SQL that does not
// compile leaves it null, and unique_ptr then skips its deleter.
Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  return Statement(statement, &sqlite3_finalize);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may pass temporaries.
void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindBlob(sqlite3_stmt* s, int index, const std::string& bytes) {
  sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// NULL and a zero-length blob both give a null pointer here, so both come back as an empty string.
std::string ColumnBytes(sqlite3_stmt* s, int column) {
  const void* data = sqlite3_column_blob(s, column);
  int size = sqlite3_column_bytes(s, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

// The agent id and session id of a results body's session row, when it has both.
std::optional<std::pair<std::string, std::string>> SetKeyOf(const std::vector<DecodedTable>& tables) {
  for (const DecodedTable& table : tables) {
    if (table.name != "session" || table.rows.empty()) continue;
    std::string agent;
    std::string session;
    for (std::size_t c = 0; c < table.columns.size() && c < table.rows[0].size(); ++c) {
      if (table.columns[c] == "agent_id") agent = UnquoteLiteral(table.rows[0][c]);
      if (table.columns[c] == "agent_session_id") session = UnquoteLiteral(table.rows[0][c]);
    }
    if (!agent.empty() && !session.empty()) return std::make_pair(agent, session);
  }
  return std::nullopt;
}

}  // namespace

// sqlite3_open can leave a handle even when it fails, so this also closes the one from an Open
// that returned false.
LabStore::~LabStore() {
  if (db_) sqlite3_close(db_);
}

// Takes no lock itself: Record and SetAnswered call it while holding lock_, and a std::mutex
// cannot be locked twice by one thread.
bool LabStore::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool LabStore::Open(const std::string& path, std::string* error) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
    return false;
  }
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // The chain stops at the first failure, so the error text read below still describes that
  // statement. IF NOT EXISTS lets an existing database be opened with its rows kept. The primary
  // key on sets is what the ON CONFLICT clause in SetAnswered depends on.
  const bool ok = Exec("PRAGMA journal_mode=WAL") &&
                  Exec("CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY, received_at TEXT, method TEXT,"
                       " path TEXT, query TEXT, headers TEXT, content_md5 TEXT, digest_ok INTEGER, body BLOB,"
                       " remote TEXT, answered INTEGER, agent_id TEXT, session_id TEXT)") &&
                  Exec("CREATE TABLE IF NOT EXISTS cells(request_id INTEGER, tbl TEXT, row INTEGER,"
                       " position INTEGER, col TEXT, literal BLOB, value BLOB)") &&
                  Exec("CREATE TABLE IF NOT EXISTS parts(request_id INTEGER, name TEXT, filename TEXT,"
                       " content BLOB)") &&
                  Exec("CREATE TABLE IF NOT EXISTS sets(agent_id TEXT, session_id TEXT, request_id INTEGER,"
                       " copies INTEGER, PRIMARY KEY(agent_id, session_id))");
  if (!ok) *error = sqlite3_errmsg(db_);
  return ok;
}

long long LabStore::Record(const ReceivedRequest& request, const std::vector<DecodedTable>& tables,
                           const std::vector<MultipartPart>& parts) {
  std::lock_guard<std::mutex> hold(lock_);
  // One transaction ties the request to its cells and parts, and saves a commit for each inserted
  // row.
  Exec("BEGIN");
  Statement insert = Prepare(db_,
                             "INSERT INTO requests(received_at, method, path, query, headers, content_md5,"
                             " digest_ok, body, remote, agent_id, session_id)"
                             " VALUES(datetime('now'),?,?,?,?,?,?,?,?,?,?)");
  BindText(insert.get(), 1, request.method);
  BindText(insert.get(), 2, request.path);
  BindText(insert.get(), 3, request.query);
  BindText(insert.get(), 4, request.headers);
  BindText(insert.get(), 5, request.contentMd5);
  // An unchecked digest (-1) leaves the parameter unbound, which stores NULL; Select turns that
  // back into -1.
  if (request.digestOk >= 0) sqlite3_bind_int(insert.get(), 6, request.digestOk);
  BindBlob(insert.get(), 7, request.body);
  BindText(insert.get(), 8, request.remote);
  // Without both ids the two columns stay NULL, and SetAnswered then registers no set for this
  // request.
  if (const auto key = SetKeyOf(tables)) {
    BindText(insert.get(), 9, key->first);
    BindText(insert.get(), 10, key->second);
  }
  sqlite3_step(insert.get());
  // Read before the cell and part inserts, since those move the connection's last rowid.
  const long long id = sqlite3_last_insert_rowid(db_);

  Statement cell = Prepare(db_, "INSERT INTO cells VALUES(?,?,?,?,?,?,?)");
  for (const DecodedTable& table : tables) {
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(cell.get());
        sqlite3_bind_int64(cell.get(), 1, id);
        BindText(cell.get(), 2, table.name);
        // Rows and positions are stored from 1, so CellValues finds the first data row as row 1.
        sqlite3_bind_int64(cell.get(), 3, static_cast<long long>(r + 1));
        sqlite3_bind_int64(cell.get(), 4, static_cast<long long>(c + 1));
        // Values beyond the column list are kept under an empty column name.
        BindText(cell.get(), 5, c < table.columns.size() ? table.columns[c] : "");
        BindBlob(cell.get(), 6, table.rows[r][c]);
        BindBlob(cell.get(), 7, UnquoteLiteral(table.rows[r][c]));
        sqlite3_step(cell.get());
      }
    }
  }
  Statement part = Prepare(db_, "INSERT INTO parts VALUES(?,?,?,?)");
  for (const MultipartPart& p : parts) {
    sqlite3_reset(part.get());
    sqlite3_bind_int64(part.get(), 1, id);
    BindText(part.get(), 2, p.name);
    BindText(part.get(), 3, p.fileName);
    BindBlob(part.get(), 4, p.content);
    sqlite3_step(part.get());
  }
  Exec("COMMIT");
  return id;
}

long long LabStore::Count(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement count = Prepare(db_, "SELECT COUNT(*) FROM requests WHERE ?1 = '' OR path = ?1");
  BindText(count.get(), 1, path);
  return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : 0;
}

// Call this once per request: a second call with 200 for the same id would add another copy to its
// set.
void LabStore::SetAnswered(long long requestId, int status) {
  std::lock_guard<std::mutex> hold(lock_);
  Exec("BEGIN");
  Statement update = Prepare(db_, "UPDATE requests SET answered = ?2 WHERE id = ?1");
  sqlite3_bind_int64(update.get(), 1, requestId);
  sqlite3_bind_int(update.get(), 2, status);
  sqlite3_step(update.get());
  // A results set is stored once, by the first post accepted: a repeated body
  // (the agent posts again when an answer got lost) is answered as usual and
  // counted, and its cells are dropped.
  if (status == 200) {
    // The SELECT gives one row, or none when an id is NULL. If posts 7 and 9 carry the same two
    // ids, 7 creates the set with copies 1, then 9 hits the primary key and raises copies to 2
    // while request_id stays 7. The WHERE also keeps SQLite from parsing ON CONFLICT as a join
    // condition.
    Statement set = Prepare(db_,
                            "INSERT INTO sets SELECT agent_id, session_id, id, 1 FROM requests"
                            " WHERE id = ?1 AND agent_id IS NOT NULL AND session_id IS NOT NULL"
                            " ON CONFLICT(agent_id, session_id) DO UPDATE SET copies = copies + 1");
    sqlite3_bind_int64(set.get(), 1, requestId);
    sqlite3_step(set.get());
    // Matches only when the set belongs to a different request, so in that example 9 loses its
    // cells and 7 keeps them. The row in requests, with its raw body, and the parts stay.
    Statement repeated = Prepare(db_,
                                 "DELETE FROM cells WHERE request_id = ?1 AND EXISTS(SELECT 1 FROM sets s JOIN"
                                 " requests r ON r.agent_id = s.agent_id AND r.session_id = s.session_id"
                                 " WHERE r.id = ?1 AND s.request_id != ?1)");
    sqlite3_bind_int64(repeated.get(), 1, requestId);
    sqlite3_step(repeated.get());
  }
  Exec("COMMIT");
}

std::vector<std::string> LabStore::CellValues(const std::string& path, const std::string& table, long long row,
                                              const std::string& column, int status) {
  std::lock_guard<std::mutex> hold(lock_);
  // A status of 0 switches the last filter off. Requests not yet answered hold NULL there, so they
  // show up only with 0. Accepted repeats of a stored set give no value, since their cells were
  // deleted.
  Statement select = Prepare(db_,
                             "SELECT c.value FROM cells c JOIN requests r ON r.id = c.request_id WHERE r.path = ?1"
                             " AND c.tbl = ?2 AND c.row = ?3 AND c.col = ?4 AND (?5 = 0 OR r.answered = ?5)"
                             " ORDER BY r.id");
  BindText(select.get(), 1, path);
  BindText(select.get(), 2, table);
  sqlite3_bind_int64(select.get(), 3, row);
  BindText(select.get(), 4, column);
  sqlite3_bind_int(select.get(), 5, status);
  std::vector<std::string> values;
  while (sqlite3_step(select.get()) == SQLITE_ROW) values.push_back(ColumnBytes(select.get(), 0));
  return values;
}

std::vector<StoredSet> LabStore::Sets() {
  std::lock_guard<std::mutex> hold(lock_);
  Statement select = Prepare(db_,
                             "SELECT s.agent_id, s.session_id, r.path, s.copies FROM sets s"
                             " JOIN requests r ON r.id = s.request_id ORDER BY s.request_id");
  std::vector<StoredSet> sets;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    sets.push_back(StoredSet{ColumnBytes(select.get(), 0), ColumnBytes(select.get(), 1), ColumnBytes(select.get(), 2),
                             sqlite3_column_int64(select.get(), 3)});
  }
  return sets;
}

std::vector<ReceivedRequest> LabStore::Select(const std::string& path, bool lastOnly) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string sql =
      "SELECT id, method, path, query, headers, content_md5, digest_ok, body, remote FROM requests"
      " WHERE ?1 = '' OR path = ?1 ORDER BY id";
  if (lastOnly) sql += " DESC LIMIT 1";
  Statement select = Prepare(db_, sql.c_str());
  BindText(select.get(), 1, path);
  std::vector<ReceivedRequest> found;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    ReceivedRequest r;
    r.id = sqlite3_column_int64(select.get(), 0);
    r.method = ColumnBytes(select.get(), 1);
    r.path = ColumnBytes(select.get(), 2);
    r.query = ColumnBytes(select.get(), 3);
    r.headers = ColumnBytes(select.get(), 4);
    r.contentMd5 = ColumnBytes(select.get(), 5);
    // sqlite3_column_int reads NULL as 0, which would turn an unchecked digest into a wrong one.
    r.digestOk = sqlite3_column_type(select.get(), 6) == SQLITE_NULL ? -1 : sqlite3_column_int(select.get(), 6);
    r.body = ColumnBytes(select.get(), 7);
    r.remote = ColumnBytes(select.get(), 8);
    found.push_back(std::move(r));
  }
  return found;
}

std::optional<ReceivedRequest> LabStore::Last(const std::string& path) {
  // Select takes lock_ itself, so neither this method nor All may hold it when calling.
  std::vector<ReceivedRequest> found = Select(path, true);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<ReceivedRequest> LabStore::All(const std::string& path) { return Select(path, false); }

std::vector<MultipartPart> LabStore::PartsOf(long long requestId) {
  std::lock_guard<std::mutex> hold(lock_);
  // Ordering by rowid returns the parts in the order Record inserted them.
  Statement select = Prepare(db_, "SELECT name, filename, content FROM parts WHERE request_id = ? ORDER BY rowid");
  sqlite3_bind_int64(select.get(), 1, requestId);
  std::vector<MultipartPart> parts;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    parts.push_back(MultipartPart{ColumnBytes(select.get(), 0), ColumnBytes(select.get(), 1),
                                  ColumnBytes(select.get(), 2)});
  }
  return parts;
}
