// Small helpers the modules share for their configuration and result cells.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

class DatabasePost;

namespace measure {

int ConfigInt(const std::string& section, const char* key);
std::string ConfigText(const std::string& section, const char* key);
// Milliseconds of a time measured in microseconds: rounded, at least 1, so a
// fast answer is never taken for none.
std::uint32_t WholeMs(std::uint64_t microseconds);
// Whole milliseconds (rounded up) until a deadline of the monotonic clock in microseconds; 0 when past.
std::uint32_t RemainingMs(std::uint64_t deadlineUs);

// The system's message text for an error number, up to its first carriage return.
std::string StatusMessage(std::uint32_t code);

// Round-trip times of the accepted answers of a series.
struct RoundTrips {
  int accepted = 0;
  std::uint64_t sum = 0;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  void Add(std::uint32_t ms);
  // Integer division; 0 when nothing was accepted.
  std::uint32_t Average() const;
  // An answered series: something accepted, and time passed.
  bool Answered() const { return accepted > 0 && sum > 0; }
};

// Writers of one row of one table.
class RowWriter {
 public:
  RowWriter(DatabasePost& store, std::string table, int row) : store_(store), table_(std::move(table)), row_(row) {}
  void Text(const std::string& column, const std::string& utf8) const;
  void Long(const std::string& column, std::int32_t value) const;
  void Int64(const std::string& column, std::int64_t value) const;
  void Double(const std::string& column, double value) const;
  // "status" and "status_message": 0 and "OK", else the code and its message.
  void Status(std::uint32_t code) const;
  // "request_count", "total_request_count", "packet_loss", "packet_loss_pct".
  void Loss(int accepted, int total) const;
  // Minimum, maximum and average of the trips under the given column names (0 when not answered).
  void Trips(const RoundTrips& trips, const char* minColumn, const char* maxColumn, const char* avgColumn) const;
  const std::string& Table() const { return table_; }
  int Row() const { return row_; }

 private:
  DatabasePost& store_;
  std::string table_;
  int row_;
};

}  // namespace measure
