// TestResults, TheResults: what was measured and the derived figures.
#include <algorithm>
#include <climits>
#include <cmath>

#include "LineGauge.h"
#include "LatencyProbe.h"
#include "Logging.h"
#include "Protocol.h"

// ---- TheResults ----------------------------------------------------------

TheResults::TheResults() = default;
// The memberwise copy duplicates the byte, time and record vectors with their contents.
// TestResults::CopyFrom relies on this to give each copy its own session data.
TheResults::TheResults(const TheResults& other) = default;
TheResults& TheResults::operator=(const TheResults& other) = default;
TheResults::~TheResults() = default;

namespace {

// Speed of one interval in 64 bits: bits = bytes x 8, seconds = ms / 1000.
// Where the arithmetic would break: a zero time with bits counts as the
// timer's granularity (1 ms), so no speed is infinite; a quotient outside
// the 64-bit range saturates at its limit.
std::int64_t IntervalSpeed(std::int64_t bytes, std::int64_t ms) {
  // The product is taken in floating point because bytes * 8 in 64-bit integers would overflow for
  // counts above INT64_MAX / 8.
  const double bits = static_cast<double>(bytes) * 8.0;
  double seconds = static_cast<double>(ms) / 1000.0;
  // Nothing moved in no time gives 0, and so does any pair in which neither figure is positive.
  // Past this line a zero time implies that bits is above zero.
  if (!(bits > 0 || seconds > 0)) return 0;
  if (seconds == 0) seconds = 0.001;
  const double speed = std::trunc(bits / seconds);
  // Converting a double outside the int64 range is undefined behaviour, so the limits are applied
  // before any cast. 9.2e18 lies just inside the real limit of about 9.223e18, which keeps
  // rounding in the double from slipping past the check.
  if (speed >= 9.2e18) return INT64_MAX;
  if (speed <= -9.2e18) return INT64_MIN;
  // Exact for every speed a line can have: integer arithmetic where the
  // double would round (bytes above 2^50).
  if (ms > 0 && bytes >= 0 && bytes <= INT64_MAX / 8000) return bytes * 8000 / ms;
  // Reached for a time that is not positive, a negative byte count, or a count too large to
  // multiply by 8000 in 64 bits. The two limit checks above keep this cast in range.
  return static_cast<std::int64_t>(speed);
}

// One session's speeds, derived into `out` (empty when the numbers of byte
// and time entries differ).
void SessionSpeeds(const std::vector<std::int64_t>& bytes, const std::vector<std::int64_t>& times,
                   std::vector<std::int64_t>& out) {
  // IntervalSums hands in the same vector for session after session, so the previous session's
  // speeds must go first, even when the sizes differ and nothing new is written.
  out.clear();
  // Without a one-to-one pairing of bytes and times no speed can be trusted to its interval, so
  // the whole session yields none and adds nothing to the sums.
  if (bytes.size() != times.size()) return;
  out.reserve(bytes.size());
  // For example, 1,250,000 bytes over 1,000 ms give 1,250,000 * 8000 / 1000 = 10,000,000 bits per
  // second.
  for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back(IntervalSpeed(bytes[i], times[i]));
}

// Picks which end's records a helper reads. Server records hold what the server received and feed
// the upload figures; client records feed the download figures. One set of helpers therefore
// serves both directions.
enum class Side { Server, Client };

// This accessor and the two after it return references into the session itself, so nothing is
// copied, and the result is valid only as long as the session exists and its vector is left alone.
const std::vector<std::int64_t>& Bytes(const TheResults& r, Side side) {
  return side == Side::Server ? r.serverBytes : r.clientBytes;
}
const std::vector<std::int64_t>& Times(const TheResults& r, Side side) {
  return side == Side::Server ? r.serverTimes : r.clientTimes;
}
const std::vector<NetStat>& Stats(const TheResults& r, Side side) {
  return side == Side::Server ? r.serverNetStats : r.clientNetStats;
}

// Adds without wrapping: a sum outside the 64-bit range sticks at the nearer limit. Signed
// overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The interval sums of one side, computed from the byte counts and times
// into locals: the getters are const and never touch the stored records, so
// concurrent readers of a finished result see the same figures.
std::vector<std::int64_t> IntervalSums(const std::vector<TheResults*>& sessions, Side side) {
  std::vector<std::int64_t> sums;
  std::vector<std::int64_t> speeds;
  for (const TheResults* r : sessions) {
    SessionSpeeds(Bytes(*r, side), Times(*r, side), speeds);
    // The sums grow to the longest session. Entries are matched by index, and a shorter session
    // counts as 0 in the intervals it lacks: speeds {10, 20} and {5, 5, 5} give {15, 25, 5}.
    if (speeds.size() > sums.size()) sums.resize(speeds.size(), 0);
    for (std::size_t i = 0; i < speeds.size(); ++i) sums[i] = SaturatingAdd(sums[i], speeds[i]);
  }
  return sums;
}

// Minimum rule: a running value of 0 counts as "no value yet".
std::int64_t MinRule(std::int64_t running, std::int64_t value) {
  // For the values 0, 50, 30 the running result goes 0, 50, 30, so a leading 0 does not hold the
  // minimum down.
  if (running != 0 && value >= running) return running;
  return value;
}

// The best interval of all sessions together, not the sum of each session's own best. Sessions
// with speeds {10, 40} and {30, 5} sum to {40, 45}, so the result is 45 and not 40 + 30. With no
// usable interval it is 0, and negative sums never show because the search starts at 0.
std::int64_t MaxSpeed(const std::vector<TheResults*>& sessions, Side side) {
  std::int64_t best = 0;
  for (std::int64_t sum : IntervalSums(sessions, side)) best = std::max(best, sum);
  return best;
}

// Works on the same summed intervals as MaxSpeed, with 0 as the start value that MinRule reads as
// "no value yet". No usable interval gives 0.
std::int64_t MinSpeed(const std::vector<TheResults*>& sessions, Side side) {
  std::int64_t least = 0;
  for (std::int64_t sum : IntervalSums(sessions, side)) least = MinRule(least, sum);
  return least;
}

// The mean of the interval sums, with each interval weighing the same however long it lasted. Sums
// of {40, 45} give 85 / 2 = 42, since the integer division drops the fraction.
std::int64_t AverageSpeed(const std::vector<TheResults*>& sessions, Side side) {
  const auto sums = IntervalSums(sessions, side);
  // Sessions can exist without a single usable interval, so sums has to be checked too; it is the
  // divisor below.
  if (sessions.empty() || sums.empty()) return 0;
  std::int64_t total = 0;
  for (std::int64_t sum : sums) total = SaturatingAdd(total, sum);
  if (total <= 0) return total;
  return total / static_cast<std::int64_t>(sums.size());
}

// Judges the summed intervals, not single sessions: an interval in which one session moved nothing
// still passes if another did. No sessions, or sessions that yield no sums, count as valid, so
// callers who need data to be present must check for that separately.
bool Valid(const std::vector<TheResults*>& sessions, Side side) {
  if (sessions.empty()) return true;
  for (std::int64_t sum : IntervalSums(sessions, side))
    if (sum <= 0) return false;
  return true;
}

// Skips sessions whose byte and time lists differ in length, as SessionSpeeds does, so the count
// equals the number of entries IntervalSums produces.
int NumIntervals(const std::vector<TheResults*>& sessions, Side side) {
  std::size_t most = 0;
  for (const TheResults* r : sessions)
    if (Bytes(*r, side).size() == Times(*r, side).size()) most = std::max(most, Bytes(*r, side).size());
  return static_cast<int>(most);
}

// Adds every stored byte entry, including those of sessions whose time list has another length.
// The total can therefore cover bytes that the speed figures leave out.
std::int64_t TotalBytes(const std::vector<TheResults*>& sessions, Side side) {
  std::int64_t total = 0;
  for (const TheResults* r : sessions)
    for (std::int64_t b : Bytes(*r, side)) total = SaturatingAdd(total, b);
  return total;
}

std::int64_t SessionTime(const TheResults& r, Side side) {
  std::int64_t total = 0;
  for (std::int64_t t : Times(r, side)) total += t;
  return total;
}

// Adds the times of all sessions, whereas LongestTime takes the largest one. Two sessions of 5,000
// ms each give 10,000 here and 5,000 there.
std::int64_t TotalTime(const std::vector<TheResults*>& sessions, Side side) {
  std::int64_t total = 0;
  for (const TheResults* r : sessions) total += SessionTime(*r, side);
  return total;
}

std::int64_t LongestTime(const std::vector<TheResults*>& sessions, Side side) {
  std::int64_t longest = 0;
  for (const TheResults* r : sessions) longest = std::max(longest, SessionTime(*r, side));
  return longest;
}

std::int64_t BytesAtInterval(const std::vector<TheResults*>& sessions, Side side, std::int32_t interval) {
  // Intervals count from 0. The cast turns a negative index into a very large one (-1 becomes
  // 4294967295), so the one upper-bound test below rejects both kinds of bad index and the result
  // is 0.
  const auto i = static_cast<std::uint32_t>(interval);
  std::int64_t sum = 0;
  for (const TheResults* r : sessions) {
    const auto& bytes = Bytes(*r, side);
    if (i < bytes.size()) sum = SaturatingAdd(sum, bytes[i]);
  }
  return sum;
}

// Takes the longest time any session recorded for the interval, where BytesAtInterval adds the
// sessions up. Sessions with 1,000 and 1,020 ms give 1,020; a session without that interval counts
// as 0.
std::int64_t TimeAtInterval(const std::vector<TheResults*>& sessions, Side side, std::int32_t interval) {
  const auto i = static_cast<std::uint32_t>(interval);
  std::int64_t most = 0;
  for (const TheResults* r : sessions) {
    const auto& times = Times(*r, side);
    const std::int64_t t = i < times.size() ? times[i] : 0;
    most = std::max(most, t);
  }
  return most;
}

std::int64_t SpeedAtInterval(const std::vector<TheResults*>& sessions, Side side, std::int32_t interval) {
  const auto i = static_cast<std::uint32_t>(interval);
  // Every call rebuilds the sums of all intervals to return one of them, so a loop over the
  // intervals repeats the whole derivation each time.
  const auto sums = IntervalSums(sessions, side);
  return i < sums.size() ? sums[i] : 0;
}

// Accepts the null that GetResultsAt returns for an unknown session and answers 0.
std::int64_t SpeedAtSessionInterval(const TheResults* r, Side side, std::uint32_t i) {
  if (r == nullptr) return 0;
  const auto& bytes = Bytes(*r, side);
  // The size comparison keeps this figure in step with IntervalSums: a session that adds nothing
  // there reports 0 here, even where single byte and time entries exist. It also makes the index
  // valid for both vectors.
  if (bytes.size() != Times(*r, side).size() || i >= bytes.size()) return 0;
  return IntervalSpeed(bytes[i], Times(*r, side)[i]);
}

// Datagram statistics of one session's records (positions from 1).
std::int32_t OutOfSequence(const std::vector<NetStat>& records) {
  // A record is in place when its write sequence equals its position, so the first must carry 1.
  // Sequences 1, 3, 2, 4 give a count of 2, for the second and third records.
  std::int32_t count = 0;
  for (std::size_t p = 0; p < records.size(); ++p)
    if (records[p].writeSequence != static_cast<std::uint32_t>(p + 1)) ++count;
  return count;
}

// Follows runs of consecutive records that are out of place. A record in place closes the run and
// passes its length, which may be 0, to MinRule.
std::int32_t MinLostInBlock(const std::vector<NetStat>& records) {
  std::int32_t run = 0;
  std::int32_t result = 0;
  for (std::size_t p = 0; p < records.size(); ++p) {
    if (records[p].writeSequence == static_cast<std::uint32_t>(p + 1)) {
      result = static_cast<std::int32_t>(MinRule(result, run));
      run = 0;
    } else {
      ++run;
    }
  }
  return result;
}

// Uses the same runs as MinLostInBlock but keeps the longest closed one. For sequences 1, 3, 2, 4
// the run reaches 2 and is taken over when the fourth record matches its position.
std::int32_t MaxLostInBlock(const std::vector<NetStat>& records) {
  std::int32_t run = 0;
  std::int32_t result = 0;
  for (std::size_t p = 0; p < records.size(); ++p) {
    if (records[p].writeSequence == static_cast<std::uint32_t>(p + 1)) {
      result = std::max(result, run);
      run = 0;
    } else {
      ++run;
    }
  }
  return result;
}

void Dump(const std::vector<TheResults*>& sessions, Side side) {
  for (TheResults* r : sessions) {
    std::string text = side == Side::Server ? "Server Side Network Data :" : "Client Side Network Data :";
    text += '\n';
    for (const NetStat& record : Stats(*r, side)) {
      text += " Write Seq : " + std::to_string(record.writeSequence);
      text += " Read Seq : " + std::to_string(record.readSequence);
      text += " Write Time : " + linegauge::SimpleTimeText(record.writeTime);
      text += " Read Time : " + linegauge::SimpleTimeText(record.readTime);
      text += "\r\n";
    }
    // The text is gathered first so that each session goes out in a single Write. A session
    // without records still produces its heading line.
    linegauge::DebugOut::Instance().Write(text);
  }
}

}  // namespace

// ---- TestResults: construction and plain fields ----------------------------

TestResults::TestResults()
    : resultsType_(DEFAULT_RESULTS),
      inError_(false),
      errorCategory_(0),
      errorReason_("NO ERROR"),
      errorCode_(0),
      numTestSessions_(0),
      expectedSpeedResult_(0),
      serversLoad_(0) {}

// The default constructor must run first: it sets the session count to 0, and SetNumTestSessions
// does nothing unless the count is 0.
TestResults::TestResults(int numSessions) : TestResults() { SetNumTestSessions(numSessions); }

// Delegating first gives CopyFrom an empty session list to fill. The object also counts as
// constructed from then on, so if an allocation throws during the copy, the destructor frees the
// sessions already made.
TestResults::TestResults(const TestResults& other) : TestResults() { CopyFrom(other); }

TestResults& TestResults::operator=(const TestResults& other) {
  // Without this test, self-assignment would delete the very sessions it is about to copy.
  if (this != &other) {
    // CopyFrom appends to the session list, so the old sessions have to be freed and removed
    // beforehand.
    Clear();
    CopyFrom(other);
  }
  return *this;
}

TestResults::~TestResults() { Clear(); }

// This object owns its sessions through raw pointers. Emptying the list after the deletes keeps a
// later Clear or CopyFrom from meeting freed pointers. Pointers obtained earlier from GetResultsAt
// become invalid here.
void TestResults::Clear() {
  for (TheResults* r : sessions_) delete r;
  sessions_.clear();
}

// Both the copy constructor and the assignment go through this list of members, so a new field
// must be added here or copies will silently lack it. It expects an empty session list.
void TestResults::CopyFrom(const TestResults& other) {
  resultsType_ = other.resultsType_;
  // Reserving up front means push_back cannot reallocate and throw in the loop, which would leak
  // the session just created.
  sessions_.reserve(other.sessions_.size());
  // Each session is duplicated, because both objects will delete their own in the destructor.
  for (const TheResults* r : other.sessions_) sessions_.push_back(new TheResults(*r));
  inError_ = other.inError_;
  errorCategory_ = other.errorCategory_;
  errorReason_ = other.errorReason_;
  errorCode_ = other.errorCode_;
  numTestSessions_ = other.numTestSessions_;
  expectedSpeedResult_ = other.expectedSpeedResult_;
  serversLoad_ = other.serversLoad_;
  latencyMeasured_ = other.latencyMeasured_;
  idleRtt_ = other.idleRtt_;
  uploadRtt_ = other.uploadRtt_;
  downloadRtt_ = other.downloadRtt_;
  traffic_ = other.traffic_;
}

SocketTraffic TestResults::GetSocketTraffic() const { return traffic_; }

// ---- Latency under load ---------------------------------------------------

bool TestResults::HasLatency() const { return latencyMeasured_; }
// The three latency getters keep no summary; each call derives one afresh from the stored
// round-trip samples of its phase.
LatencyStats TestResults::GetIdleLatency() const { return linegauge::SummariseRtt(idleRtt_); }
LatencyStats TestResults::GetUploadLatency() const { return linegauge::SummariseRtt(uploadRtt_); }
LatencyStats TestResults::GetDownloadLatency() const { return linegauge::SummariseRtt(downloadRtt_); }

namespace {
// Compares medians: a loaded median of 48 ms against an idle one of 20 ms gives 28. The result is
// negative if the line answered faster under load. A phase without samples gives 0, so a 0 alone
// does not prove that there was no increase; the counts tell the two cases apart.
double Increase(const LatencyStats& loaded, const LatencyStats& idle) {
  if (loaded.count == 0 || idle.count == 0) return 0;
  return loaded.medianMs - idle.medianMs;
}
}  // namespace

double TestResults::GetUploadLatencyIncrease() const { return Increase(GetUploadLatency(), GetIdleLatency()); }
double TestResults::GetDownloadLatencyIncrease() const { return Increase(GetDownloadLatency(), GetIdleLatency()); }

// Gathers one upload record per session, in session order, and leaves the merging rule to
// CombineTcpStats. The download version does the same with the other phase's record.
TcpPhaseStats TestResults::GetUploadTcpStats() const {
  std::vector<TcpPhaseStats> each;
  for (const TheResults* r : sessions_) each.push_back(r->uploadTcp);
  return linegauge::CombineTcpStats(each);
}

TcpPhaseStats TestResults::GetDownloadTcpStats() const {
  std::vector<TcpPhaseStats> each;
  for (const TheResults* r : sessions_) each.push_back(r->downloadTcp);
  return linegauge::CombineTcpStats(each);
}

void TestResults::SetNumTestSessions(int numSessions) {
  // The number of sessions can be set once. Later calls are ignored, so existing sessions and
  // pointers to them survive; a call with 0 leaves the choice open.
  if (numTestSessions_ != 0) return;
  numTestSessions_ = numSessions;
  for (int i = 0; i < numSessions; ++i) sessions_.push_back(new TheResults());
}

int TestResults::GetNumTestSessions() const { return numTestSessions_; }

// Returns null for an index past the end, which callers must test for. The session stays owned by
// this object, so the pointer must not be deleted and must not be used after this object is
// destroyed or assigned to.
TheResults* TestResults::GetResultsAt(unsigned index) const {
  return index < sessions_.size() ? sessions_[index] : nullptr;
}

bool TestResults::IsInError() const { return inError_; }
std::string TestResults::GetErrorReason() const { return errorReason_; }
void TestResults::SetErrorReason(const std::string& reason) {
  errorReason_ = reason;
  // Only the reason raises the error flag. Setting a code or a category alone leaves IsInError
  // false, so whoever reports a failure must set the reason as well.
  inError_ = true;
}
int TestResults::GetErrorCode() const { return errorCode_; }
void TestResults::SetErrorCode(int code) { errorCode_ = code; }
int TestResults::GetErrorCategory() const { return errorCategory_; }
void TestResults::SetErrorCategory(int category) { errorCategory_ = category; }

TestResults::ResultsType_T TestResults::GetResultsType() const { return resultsType_; }
void TestResults::SetResultsType(ResultsType_T type) { resultsType_ = type; }
void TestResults::SetExpectedSpeedResult(std::int64_t bitsPerSecond) { expectedSpeedResult_ = bitsPerSecond; }
// One stored figure serves as the expected speed in both directions.
std::int64_t TestResults::GetExpectedUploadSpeed() const { return expectedSpeedResult_; }
std::int64_t TestResults::GetExpectedDownloadSpeed() const { return expectedSpeedResult_; }
int TestResults::GetServersLoad() const { return serversLoad_; }
void TestResults::SetServersLoad(int load) { serversLoad_ = load; }

// Writes the derived speeds into the session records for those who read the records directly. The
// speed getters do not use them but derive their own values from bytes and times, so this must be
// called again after those change if the stored speeds are to match.
void TestResults::StoreSessionSpeeds() {
  for (TheResults* r : sessions_) {
    SessionSpeeds(r->serverBytes, r->serverTimes, r->serverSpeeds);
    SessionSpeeds(r->clientBytes, r->clientTimes, r->clientSpeeds);
  }
}

// ---- Upload figures ----------------------------------------------------------

std::int64_t TestResults::GetTotalBytesReceivedByServer() const { return TotalBytes(sessions_, Side::Server); }
std::int64_t TestResults::GetTotalTimeRunOnServer() const { return TotalTime(sessions_, Side::Server); }
std::int64_t TestResults::GetLongestTimeRunOnServer() const { return LongestTime(sessions_, Side::Server); }
int TestResults::GetNumberOfUploadIntervals() const { return NumIntervals(sessions_, Side::Server); }
std::int64_t TestResults::GetUploadBytesAtInterval(std::int32_t i) const { return BytesAtInterval(sessions_, Side::Server, i); }
std::int64_t TestResults::GetUploadTimeAtInterval(std::int32_t i) const { return TimeAtInterval(sessions_, Side::Server, i); }
std::int64_t TestResults::GetUploadSpeedAtInterval(std::int32_t i) const { return SpeedAtInterval(sessions_, Side::Server, i); }

// Checks only the byte list, so an entry is returned even when the time list has another length;
// the matching speed getter answers 0 in that case. An unknown session or interval also gives 0.
std::int64_t TestResults::GetUploadBytesAtSessionInterval(std::uint32_t s, std::uint32_t i) const {
  const TheResults* r = GetResultsAt(s);
  return r && i < r->serverBytes.size() ? r->serverBytes[i] : 0;
}
std::int64_t TestResults::GetUploadTimeAtSessionInterval(std::uint32_t s, std::uint32_t i) const {
  const TheResults* r = GetResultsAt(s);
  return r && i < r->serverTimes.size() ? r->serverTimes[i] : 0;
}
std::int64_t TestResults::GetUploadSpeedAtSessionInterval(std::uint32_t s, std::uint32_t i) const {
  return SpeedAtSessionInterval(GetResultsAt(s), Side::Server, i);
}
std::int64_t TestResults::GetMinUploadSpeed() const { return MinSpeed(sessions_, Side::Server); }
std::int64_t TestResults::GetMaxUploadSpeed() const { return MaxSpeed(sessions_, Side::Server); }
// The actual speed is the best summed interval, the same value as the maximum, and not the average
// over the run.
std::int64_t TestResults::GetActualUploadSpeed() const { return MaxSpeed(sessions_, Side::Server); }
std::int64_t TestResults::GetAverageUploadSpeed() const { return AverageSpeed(sessions_, Side::Server); }
bool TestResults::IsServerResultsValid() const { return Valid(sessions_, Side::Server); }

// ---- Download figures --------------------------------------------------------

std::int64_t TestResults::GetTotalBytesReceivedByClient() const { return TotalBytes(sessions_, Side::Client); }
std::int64_t TestResults::GetTotalTimeRunOnClient() const { return TotalTime(sessions_, Side::Client); }
std::int64_t TestResults::GetLongestTimeRunOnClient() const { return LongestTime(sessions_, Side::Client); }
int TestResults::GetNumberOfDownloadIntervals() const { return NumIntervals(sessions_, Side::Client); }
std::int64_t TestResults::GetDownloadBytesAtInterval(std::int32_t i) const { return BytesAtInterval(sessions_, Side::Client, i); }
std::int64_t TestResults::GetDownloadTimeAtInterval(std::int32_t i) const { return TimeAtInterval(sessions_, Side::Client, i); }
std::int64_t TestResults::GetDownloadSpeedAtInterval(std::int32_t i) const { return SpeedAtInterval(sessions_, Side::Client, i); }

std::int64_t TestResults::GetDownloadBytesAtSessionInterval(std::uint32_t s, std::uint32_t i) const {
  const TheResults* r = GetResultsAt(s);
  return r && i < r->clientBytes.size() ? r->clientBytes[i] : 0;
}
std::int64_t TestResults::GetDownloadTimeAtSessionInterval(std::uint32_t s, std::uint32_t i) const {
  const TheResults* r = GetResultsAt(s);
  return r && i < r->clientTimes.size() ? r->clientTimes[i] : 0;
}
std::int64_t TestResults::GetDownloadSpeedAtSessionInterval(std::uint32_t s, std::uint32_t i) const {
  return SpeedAtSessionInterval(GetResultsAt(s), Side::Client, i);
}
std::int64_t TestResults::GetMinDownloadSpeed() const { return MinSpeed(sessions_, Side::Client); }
std::int64_t TestResults::GetMaxDownloadSpeed() const { return MaxSpeed(sessions_, Side::Client); }
std::int64_t TestResults::GetActualDownloadSpeed() const { return MaxSpeed(sessions_, Side::Client); }
std::int64_t TestResults::GetAverageDownloadSpeed() const { return AverageSpeed(sessions_, Side::Client); }
bool TestResults::IsClientsResultsValid() const { return Valid(sessions_, Side::Client); }

// ---- Datagram counts and statistics ----------------------------------------

std::int32_t TestResults::GetTotalUploadPacketsWritten() const {
  std::int32_t sum = 0;
  for (const TheResults* r : sessions_) sum += r->uploadPacketsWritten;
  return sum;
}
std::int32_t TestResults::GetTotalUploadPacketsRead() const {
  std::int32_t sum = 0;
  for (const TheResults* r : sessions_) sum += r->uploadPacketsRead;
  return sum;
}
std::int32_t TestResults::GetTotalDownloadPacketsWritten() const {
  std::int32_t sum = 0;
  for (const TheResults* r : sessions_) sum += r->downloadPacketsWritten;
  return sum;
}
std::int32_t TestResults::GetTotalDownloadPacketsRead() const {
  std::int32_t sum = 0;
  for (const TheResults* r : sessions_) sum += r->downloadPacketsRead;
  return sum;
}
std::int32_t TestResults::GetNumUploadPacketsMissing() const {
  std::int32_t sum = 0;
  // The difference is taken per session and then added: 100 written and 97 read plus 50 written
  // and 50 read give 3. A session that read more than was written lowers the total.
  for (const TheResults* r : sessions_) sum += r->uploadPacketsWritten - r->uploadPacketsRead;
  return sum;
}
std::int32_t TestResults::GetNumDownloadPacketsMissing() const {
  std::int32_t sum = 0;
  for (const TheResults* r : sessions_) sum += r->downloadPacketsWritten - r->downloadPacketsRead;
  return sum;
}
std::int32_t TestResults::GetNumUploadPacketsOutOfSequence() const {
  std::int32_t sum = 0;
  // The server's records describe the datagrams of the upload. Positions start again at 1 for each
  // session, so the sessions are counted separately and only the counts are added.
  for (const TheResults* r : sessions_) sum += OutOfSequence(r->serverNetStats);
  return sum;
}
std::int32_t TestResults::GetNumDownloadPacketsOutOfSequence() const {
  std::int32_t sum = 0;
  for (const TheResults* r : sessions_) sum += OutOfSequence(r->clientNetStats);
  return sum;
}
std::int32_t TestResults::GetMinNumUploadPacketsLostInBlock() const {
  std::int32_t least = 0;
  // MinRule is applied again across the sessions, so leading sessions with 0 do not decide the
  // result: 0, 4, 2 give 2.
  for (const TheResults* r : sessions_) least = static_cast<std::int32_t>(MinRule(least, MinLostInBlock(r->serverNetStats)));
  return least;
}
std::int32_t TestResults::GetMaxNumUploadPacketsLostInBlock() const {
  std::int32_t most = 0;
  for (const TheResults* r : sessions_) most = std::max(most, MaxLostInBlock(r->serverNetStats));
  return most;
}
std::int32_t TestResults::GetMinNumDownloadPacketsLostInBlock() const {
  std::int32_t least = 0;
  for (const TheResults* r : sessions_) least = static_cast<std::int32_t>(MinRule(least, MinLostInBlock(r->clientNetStats)));
  return least;
}
std::int32_t TestResults::GetMaxNumDownloadPacketsLostInBlock() const {
  std::int32_t most = 0;
  for (const TheResults* r : sessions_) most = std::max(most, MaxLostInBlock(r->clientNetStats));
  return most;
}

std::int32_t TestResults::GetMinUploadJitter() const { return 0; }
std::int32_t TestResults::GetMaxUploadJitter() const { return 0; }
std::int32_t TestResults::GetAvgUploadJitter() const { return 0; }
std::int32_t TestResults::GetFinalUploadJitter() const { return 0; }
std::int32_t TestResults::GetMinUploadDelta() const { return 0; }
std::int32_t TestResults::GetMaxUploadDelta() const { return 0; }
std::int32_t TestResults::GetAvgUploadDelta() const { return 0; }
std::int32_t TestResults::GetMinDownloadJitter() const { return 0; }
std::int32_t TestResults::GetMaxDownloadJitter() const { return 0; }
std::int32_t TestResults::GetAvgDownloadJitter() const { return 0; }
std::int32_t TestResults::GetFinalDownloadJitter() const { return 0; }
std::int32_t TestResults::GetMinDownloadDelta() const { return 0; }
std::int32_t TestResults::GetMaxDownloadDelta() const { return 0; }
std::int32_t TestResults::GetAvgDownloadDelta() const { return 0; }

void TestResults::DumpNetStatsFromServer() const { Dump(sessions_, Side::Server); }
void TestResults::DumpNetStatsFromClient() const { Dump(sessions_, Side::Client); }
