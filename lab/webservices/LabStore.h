// Everything the lab services received, in one SQLite database: the raw
// request, the decoded result tables and the multipart parts.
#pragma once
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lab/webservices/ResultsBody.h"

struct ReceivedRequest {
  long long id = 0;
  std::string method;
  std::string path;
  std::string query;
  std::string headers;     // "Name: value\r\n" lines
  std::string contentMd5;  // the request's digest header, "" when absent
  int digestOk = -1;       // -1 not checked, 0 wrong, 1 right
  std::string body;
  std::string remote;
};

// A results set as stored: its session row's agent id and session id, where
// it was first posted, and how many copies of it arrived.
struct StoredSet {
  std::string agentId;
  std::string sessionId;
  std::string path;
  long long copies = 0;
};

class LabStore {
 public:
  LabStore() = default;
  ~LabStore();
  LabStore(const LabStore&) = delete;
  LabStore& operator=(const LabStore&) = delete;

  bool Open(const std::string& path, std::string* error);
  long long Record(const ReceivedRequest& request, const std::vector<DecodedTable>& tables,
                   const std::vector<MultipartPart>& parts);
  long long Count(const std::string& path);
  // The status the request was answered with, once the answer is made.
  void SetAnswered(long long requestId, int status);
  // One cell of every request to `path`, in arrival order; only requests
  // answered with `status` unless it is 0.
  std::vector<std::string> CellValues(const std::string& path, const std::string& table, long long row,
                                      const std::string& column, int status);
  // The latest request to `path` (any path when empty).
  std::optional<ReceivedRequest> Last(const std::string& path);
  std::vector<ReceivedRequest> All(const std::string& path);
  std::vector<MultipartPart> PartsOf(long long requestId);
  // The results sets stored, in the order they first arrived.
  std::vector<StoredSet> Sets();

 private:
  bool Exec(const char* sql);
  std::vector<ReceivedRequest> Select(const std::string& path, bool lastOnly);

  std::mutex lock_;
  sqlite3* db_ = nullptr;
};
