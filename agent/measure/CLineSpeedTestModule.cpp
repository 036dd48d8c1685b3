/*
 * Runs a line-speed measurement for one configured instance, trying servers in turn until an
 * attempt succeeds, the retries run out or a stop arrives. Run loads the settings and the expected
 * speed, then passes each attempt to the LineGauge library, directly or through an address lookup
 * when a family is asked for. The outcome travels as an Attempt value into the row writers, which
 * share row counters that carry on from one instance to the next. The main row has to be written
 * before the latency row, which copies its times. A success stores the maximum download speed,
 * which the next run reads back as its expected speed.
 */
#include "agent/measure/CLineSpeedTestModule.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "LineGauge.h"
#include "agent/comms/CServiceComms.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CRegHelper.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/measure/AddressFamily.h"
#include "agent/measure/ModuleColumns.h"
#include "agent/measure/ResultTime.h"
#include "agent/server/DatabasePost.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

constexpr int kMaxServers = 100;
// The wait for a server name's address when no "NegotiationTimeout" is set.
constexpr std::uint32_t kLookupMs = 10000;

// Text 1045 with its two numbers substituted in order (the text comes from a
// resource library: never handed to printf as a format).
std::u16string RetryStatus(int instance, int attempts) {
  // Each search starts again at the front, which works because the placeholder just filled is
  // gone: "%d/%d" with instance 2 and 1 attempt becomes "2/1". A text with fewer placeholders ends
  // the loop early and is sent with what it has.
  std::u16string text = CResourceLibrary::LoadString(1045);
  for (long long value : {static_cast<long long>(instance), static_cast<long long>(attempts)}) {
    const auto at = text.find(u"%d");
    if (at == std::u16string::npos) break;
    text.replace(at, 2, platform::Utf8ToUtf16(std::to_string(value)));
  }
  return text;
}

}  // namespace

CLineSpeedTestModule::CLineSpeedTestModule()
    : CTestModule(kName, CResourceLibrary::LoadString(1033), CResourceLibrary::LoadString(1044)) {
  SetName("LineSpeed");
  // The settings store writes longs as REG_DWORD: this value is the module's
  // own REG_QWORD, never saved through the store.
  Settings().ExcludeFromSave(kLastSpeedbps);
}

// Turns the instance's settings into one value that stays fixed for all its attempts. Texts that
// go into the result row are kept as configured, beside the library constants derived from them.
CLineSpeedTestModule::Config CLineSpeedTestModule::LoadConfig(int instance) const {
  using measure::ConfigInt;
  using measure::ConfigText;
  const std::string section = Section(instance);
  Config c;
  c.maxRetries = ConfigInt(section, "MaxRetries");
  c.retryDelaySec = ConfigInt(section, "RetryDelaySec");
  c.speedTestType = ConfigText(section, "SpeedTestType");
  c.network = ConfigText(section, "NetworkType");
  // Only the exact text "UDP" selects UDP. Any other value, an empty one included, measures over
  // TCP, while the row still shows the configured text.
  c.networkType = c.network == "UDP" ? TestParameters::UDP : TestParameters::TCP;
  const std::string testType = ConfigText(section, "TestType");
  // The boundary text is derived from the chosen type and not from the setting, so an unknown
  // "TestType" is run and recorded as "time".
  c.testType = testType == "BYTEBOUNDED" ? TestParameters::BYTEBOUNDED : TestParameters::TIMEBOUNDED;
  c.boundary = c.testType == TestParameters::BYTEBOUNDED ? "byte" : "time";
  c.signature = ConfigText(section, "TestSignature");
  c.signatureType = c.signature == "KONTIKI" ? TestParameters::KONTIKI : TestParameters::NONE;
  const std::string socketType = ConfigText(section, "SocketType");
  c.socketType = socketType == "ASIO" ? TestParameters::ASIO : socketType == "DIRECT" ? TestParameters::DIRECT : 0;
  // Addresses are numbered from 1: a count of 3 reads "ServerAddress1" to "ServerAddress3", and a
  // count of 250 is cut to 100. Zero or a negative count leaves the list empty, which makes Run
  // return before any attempt.
  const int numServers = std::min(ConfigInt(section, "NumServers"), kMaxServers);
  for (int i = 1; i <= numServers; ++i) c.servers.push_back(ConfigText(section, ("ServerAddress" + std::to_string(i)).c_str()));
  c.negotiationSocket = ConfigText(section, "NegotiationSocket");
  c.testSocket = ConfigText(section, "TestSocket");
  c.testDuration = static_cast<unsigned>(ConfigInt(section, "TestDuration"));
  c.testConnections = static_cast<unsigned>(ConfigInt(section, "TestConnections"));
  c.captureInterval = static_cast<unsigned>(ConfigInt(section, "TestCaptureInterval"));
  c.testTimeout = ConfigInt(section, "TestTimeout");
  c.negotiationTimeout = ConfigInt(section, "NegotiationTimeout");
  c.detailResults = ConfigInt(section, "DetailResults") != 0;
  c.schedRetryBytes = static_cast<std::uint32_t>(ConfigInt(section, "SchedRetryBytes"));
  // Only the value 1 turns the latency measurement on, whereas any nonzero "DetailResults" turns
  // on the detail rows.
  c.latencyUnderLoad = ConfigInt(section, "LatencyUnderLoad") == 1;
  return c;
}

// The last measured speed when there is one; "TheoreticalMaxSpeed" is read
// only when the value is absent.
std::uint64_t CLineSpeedTestModule::ExpectedSpeed(const std::string& section) const {
  CRegHelper reg;
  std::vector<std::uint8_t> data;
  platform::RegType type{};
  if (Succeeded(reg.GetRaw(kAgentKey, kLastSpeedbps, &data, &type))) {
    std::uint64_t value = 0;
    // The value starts at zero, so a 4-byte entry fills the low half and the high half stays
    // clear: the bytes 80 F0 FA 02 read as 50000000. An entry of another size yields 0, and so
    // does a stored 0; neither falls back to the theoretical speed.
    if (data.size() == 8 || data.size() == 4) std::memcpy(&value, data.data(), data.size());  // little-endian
    return value;
  }
  const int theoretical = measure::ConfigInt(section, "TheoreticalMaxSpeed");
  // Going through 32 bits stops sign extension: -1 becomes 4294967295 and not the largest 64-bit
  // number.
  return static_cast<std::uint32_t>(theoretical);
}

// Performs one blocking test and copies everything the callers need out of the library's results,
// which live only as long as this call. Figures are copied after a failure too; WriteRow decides
// which of them to show.
CLineSpeedTestModule::Attempt CLineSpeedTestModule::RunAttempt(const Config& c, const std::string& server,
                                                               std::uint64_t expected) const {
  TestParameters parameters(static_cast<TestParameters::NetworkType_T>(c.networkType),
                            static_cast<TestParameters::TestType_T>(c.testType),
                            static_cast<TestParameters::SignatureType_T>(c.signatureType),
                            static_cast<TestParameters::SocketType_T>(c.socketType), server, c.negotiationSocket,
                            c.testSocket, c.testDuration, TestParameters::FlowData_T{0, 0}, c.testConnections,
                            c.captureInterval, expected);
  parameters.SetMeasureLatency(c.latencyUnderLoad);
  TestResults results(static_cast<int>(c.testConnections));
  CCoravelLineGauge gauge;
  // Both timeouts are set through the class and not on this gauge object, and they have to be in
  // place before DoTest starts.
  CCoravelLineGauge::SetNegotiationSocketTimeout(c.negotiationTimeout);
  CCoravelLineGauge::SetTestSocketTimeout(c.testTimeout);
  gauge.DoTest(parameters, results);

  Attempt a;
  a.failed = results.IsInError();
  a.bytesUp = results.GetTotalBytesReceivedByServer();
  a.timeUp = results.GetLongestTimeRunOnServer();
  a.minUp = results.GetMinUploadSpeed();
  a.maxUp = results.GetMaxUploadSpeed();
  a.avgUp = results.GetAverageUploadSpeed();
  a.bytesDown = results.GetTotalBytesReceivedByClient();
  a.timeDown = results.GetLongestTimeRunOnClient();
  a.minDown = results.GetMinDownloadSpeed();
  a.maxDown = results.GetMaxDownloadSpeed();
  a.avgDown = results.GetAverageDownloadSpeed();
  a.code = results.GetErrorCode();
  a.reason = results.GetErrorReason();
  a.load = results.GetServersLoad();
  // Each interval keeps its position, because WriteDetailRows derives the period number from the
  // index in these lists.
  for (int i = 0; i < results.GetNumberOfDownloadIntervals(); ++i)
    a.down.push_back({results.GetDownloadBytesAtInterval(i), results.GetDownloadTimeAtInterval(i),
                      results.GetDownloadSpeedAtInterval(i)});
  for (int i = 0; i < results.GetNumberOfUploadIntervals(); ++i)
    a.up.push_back({results.GetUploadBytesAtInterval(i), results.GetUploadTimeAtInterval(i),
                    results.GetUploadSpeedAtInterval(i)});
  a.idle = results.GetIdleLatency();
  a.loadedUp = results.GetUploadLatency();
  a.loadedDown = results.GetDownloadLatency();
  a.increaseUp = results.GetUploadLatencyIncrease();
  a.increaseDown = results.GetDownloadLatencyIncrease();
  a.tcpUp = results.GetUploadTcpStats();
  a.tcpDown = results.GetDownloadTcpStats();
  a.traffic = results.GetSocketTraffic();
  return a;
}

// The library takes the server's first address of either family: with
// "AddressFamily" it gets the literal of the family asked instead, or the
// attempt fails without it when the line or the name lacks that family.
CLineSpeedTestModule::Attempt CLineSpeedTestModule::AttemptOverFamily(const Config& c, const std::string& server,
                                                                      std::uint64_t expected) const {
  // The setting is in seconds and the lookup takes milliseconds, so 5 becomes 5000; zero or a
  // negative value selects the default wait.
  const std::uint32_t lookupMs =
      c.negotiationTimeout > 0 ? static_cast<std::uint32_t>(c.negotiationTimeout) * 1000 : kLookupMs;
  platform::IpAddress address;
  const std::uint32_t failure = measure::AddressForFamily(server, Family(), &address, lookupMs);
  if (failure == 0) return RunAttempt(c, address.Text(), expected);
  // A failed lookup is returned as an ordinary failed attempt, so Run gives it a row, counts it
  // against the retries and moves on to the next server. The library is not started for it.
  Attempt a;
  a.failed = true;
  a.code = static_cast<int>(failure);
  a.reason = "No IPv" + std::to_string(static_cast<int>(Family())) + " path to " + server + ": " +
             measure::StatusMessage(failure);
  return a;
}

// The flag is set before the abort so that Run, once the aborted attempt returns, already sees it
// and starts neither another attempt nor a pause. It is atomic because a stop can arrive from
// another thread while Run is blocked in the test.
void CLineSpeedTestModule::Cancel() {
  cancelled_ = true;
  CCoravelLineGauge::AbortTest();
}

// Three seconds are 30 slices, with the flag checked before each one. Zero or negative seconds
// return at once.
void CLineSpeedTestModule::PauseUnlessCancelled(int seconds) const {
  // Slices of 100 ms so that a stop does not wait out the pause.
  for (long slice = 0; slice < seconds * 10L && !cancelled_; ++slice)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Returns true after the first successful attempt. Bytes are added to the caller's totals and not
// assigned, so the caller's starting values count. Without servers or permitted retries it returns
// false and writes no row.
bool CLineSpeedTestModule::Run(int instance, std::uint64_t* bytesSent, std::uint64_t* bytesReceived,
                               TestRecord* record) {
  const std::string section = Section(instance);
  const Config config = LoadConfig(instance);
  // Row numbers restart only with a new set. Otherwise they run on: if one instance used rows 1 to
  // 3 for its attempts, the next begins at row 4 and overwrites nothing.
  if (StartsNewSet(instance)) resultsRow_ = detailRow_ = 1;
  attempts_ = 0;
  cancelled_ = false;
  const std::uint64_t expected = ExpectedSpeed(section);
  if (config.servers.empty() || config.maxRetries <= 0) return false;

  std::uint64_t spent = 0;
  std::size_t server = 0;
  while (attempts_ < config.maxRetries && !cancelled_) {
    // Sent from the second attempt on, with the number of attempts already made: before the third
    // attempt the text carries 2.
    if (attempts_ > 0) ServiceComms().Send(u"TEST_STATUS " + RetryStatus(instance, attempts_));
    const std::string& address = config.servers[server];
    const Attempt attempt = FamilyAsked() ? AttemptOverFamily(config, address, expected)
                                          : RunAttempt(config, address, expected);
    // Counted before the rows are written, since both row writers take their "attempt" column from
    // this member and numbering starts at 1.
    ++attempts_;
    const int row = resultsRow_++;
    // The line carried what the sockets moved, not the measured intervals
    // ("bytes_up", "bytes_down"), which leave out the warm-up, the drains and
    // the control connection.
    const auto sent = static_cast<std::uint64_t>(std::max<std::int64_t>(attempt.traffic.sent, 0));
    // A negative count is raised to 0 before the cast; as an unsigned number it would otherwise
    // add an enormous amount to the totals.
    const auto received = static_cast<std::uint64_t>(std::max<std::int64_t>(attempt.traffic.received, 0));
    *bytesSent += sent;
    *bytesReceived += received;
    spent += sent + received;
    // This order matters: WriteLatencyRow reads the times that WriteRow has just stamped on the
    // same row number.
    WriteRow(row, config, address, attempt, expected);
    if (config.latencyUnderLoad) WriteLatencyRow(row, attempt);
    // A failure moves on to the next server. With two servers and five retries the order is first,
    // second, pause, first, second, pause, first. The error code stays in the record unless a
    // later attempt succeeds.
    if (attempt.failed) {
      ReportError("Line Speed Test Failure : attempt %d;", attempts_);
      ReportError("%s", attempt.reason.c_str());
      record->errorCode = attempt.code;
      // The pause follows a wrap of the list (every failure with one server),
      // also after the last allowed attempt.
      if (++server >= config.servers.size()) {
        server = 0;
        PauseUnlessCancelled(config.retryDelaySec);
      }
      WriteDbEntries(section, row);
      continue;
    }
    if (config.detailResults) WriteDetailRows(instance, attempt);
    // Reached only after a success, so a failed attempt leaves the stored speed, and with it the
    // next expected speed, as it was.
    RememberSpeed(instance, attempt.maxDown);
    record->result[0] = {static_cast<double>(attempt.minDown), static_cast<double>(attempt.maxDown),
                         static_cast<double>(attempt.avgDown)};
    // Clears the code that an earlier failed attempt of this instance may have left.
    record->errorCode = 0;
    WriteDbEntries(section, row);
    return true;
  }
  // Without a success the result depends on the traffic used. With a limit of 1000000, three
  // failed attempts of 400000 bytes each return true, as a success does; a total exactly at the
  // limit returns false.
  return spent > config.schedRetryBytes;
}

void CLineSpeedTestModule::WriteRow(int row, const Config& c, const std::string& server, const Attempt& a,
                                    std::uint64_t expected) const {
  DatabasePost& store = ResultsStore();
  const measure::RowWriter w(store, kName, row);
  StampResultRow(store, kName, row);
  StampFamily(store, kName, row);
  w.Text("speed_test_type", c.speedTestType);
  w.Text("network", c.network);
  w.Text("test_boundary", c.boundary);
  w.Text("signature", c.signature);
  w.Text("port", c.testSocket);
  w.Long("connection_count", static_cast<std::int32_t>(c.testConnections));
  w.Long("collection_interval", static_cast<std::int32_t>(c.captureInterval));
  StampFamily(store, kLatencyTable, row);
  w.Long("attempt", attempts_);
  w.Text("test", server);
  // After a failure the speeds are written as 0, but bytes and times keep what the library
  // reported, so the row still shows how far the attempt got.
  const bool ok = !a.failed;
  w.Int64("bytes_up", a.bytesUp);
  w.Int64("time_taken_up_ms", a.timeUp);
  w.Int64("min_bps_up", ok ? a.minUp : 0);
  w.Int64("max_bps_up", ok ? a.maxUp : 0);
  w.Int64("avg_bps_up", ok ? a.avgUp : 0);
  w.Int64("bytes_down", a.bytesDown);
  w.Int64("time_taken_down_ms", a.timeDown);
  w.Int64("min_bps_down", ok ? a.minDown : 0);
  w.Int64("max_bps_down", ok ? a.maxDown : 0);
  w.Int64("avg_bps_down", ok ? a.avgDown : 0);
  w.Long("status", ok ? 0 : a.code);
  w.Text("status_message", ok ? "OK" : a.reason);
  w.Long("server_load", a.load);
  w.Int64("requested_bw", static_cast<std::int64_t>(expected));
}

// Writes one row per interval, download first and then upload, all with the times read from the
// instance's result row.
void CLineSpeedTestModule::WriteDetailRows(int instance, const Attempt& a) {
  DatabasePost& store = ResultsStore();
  const std::u16string gmt = store.GetResult(kName, ResultRow(instance), "gmt_time");
  const std::u16string local = store.GetResult(kName, ResultRow(instance), "local_time");
  auto write = [&](const std::vector<Attempt::Interval>& intervals, const char* direction) {
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      // The row number runs on across directions and calls, while the period restarts at 1 for
      // each direction. Three download and two upload intervals starting at row 1 give rows 1 to 3
      // with periods 1 to 3, then rows 4 and 5 with periods 1 and 2.
      const int row = detailRow_++;
      const measure::RowWriter w(store, kDetailTable, row);
      store.SetResult(kDetailTable, row, "agent_id", u"", true);
      store.SetResult(kDetailTable, row, "gmt_time", gmt, false);
      store.SetResult(kDetailTable, row, "local_time", local, false);
      StampFamily(store, kDetailTable, row);
      w.Long("period", static_cast<std::int32_t>(i + 1));
      w.Text("direction", direction);
      w.Int64("bytes", intervals[i].bytes);
      w.Int64("time_taken_ms", intervals[i].ms);
      w.Int64("speed", intervals[i].speed);
    }
  };
  write(a.down, "down");
  write(a.up, "up");
}

// Same row number, attempt and gmt_time as the attempt's "Test.Speed" row.
void CLineSpeedTestModule::WriteLatencyRow(int row, const Attempt& a) const {
  DatabasePost& store = ResultsStore();
  const measure::RowWriter w(store, kLatencyTable, row);
  store.SetResult(kLatencyTable, row, "agent_id", u"", true);
  store.SetResult(kLatencyTable, row, "gmt_time", store.GetResult(kName, row, "gmt_time"), false);
  store.SetResult(kLatencyTable, row, "local_time", store.GetResult(kName, row, "local_time"), false);
  w.Long("attempt", attempts_);
  // The name becomes the column prefix, so "idle" fills "idle_count", "idle_min_ms" and so on.
  // Changing a name here changes the table's columns.
  auto phase = [&](const std::string& name, const LatencyStats& s) {
    w.Long(name + "_count", s.count);
    w.Double(name + "_min_ms", s.minMs);
    w.Double(name + "_median_ms", s.medianMs);
    w.Double(name + "_p90_ms", s.p90Ms);
  };
  phase("idle", a.idle);
  phase("up", a.loadedUp);
  phase("down", a.loadedDown);
  w.Double("up_increase_ms", a.increaseUp);
  w.Double("down_increase_ms", a.increaseDown);
  // These columns share the "up" and "down" prefixes with the latency phases above, so a new
  // suffix must not repeat one used there.
  auto tcp = [&](const std::string& name, const TcpPhaseStats& t) {
    w.Long(name + "_tcp_connections", t.connections);
    w.Double(name + "_srtt_ms", t.srttMs);
    w.Double(name + "_rttvar_ms", t.rttVarMs);
    w.Int64(name + "_retransmits", t.retransmits);
    w.Int64(name + "_cwnd", t.cwndSegments);
    w.Int64(name + "_delivery_bps", t.deliveryRate);
  };
  tcp("up", a.tcpUp);
  tcp("down", a.tcpDown);
}

void CLineSpeedTestModule::RememberSpeed(int instance, std::int64_t maxDownload) {
  // Only the first instance updates the two readable texts, so 93456789 is kept as "93.46". The
  // raw value below is written by every successful instance, and the last one to finish supplies
  // the next expected speed.
  if (instance == 1) {
    Settings().SetString("LastSpeedMbs", platform::Format("%2.2f", static_cast<double>(maxDownload) / 1000000.0), true);
    const std::tm local = platform::LocalTime(std::time(nullptr));
    char text[64];
    std::strftime(text, sizeof text, "%b %d, %H:%M", &local);
    Settings().SetString("LastTest", text, true);
  }
  // Clamped because a negative speed would turn into a huge unsigned value and be read back as the
  // expected speed.
  const std::uint64_t value = static_cast<std::uint64_t>(std::max<std::int64_t>(maxDownload, 0));
  CRegHelper reg;
  if (Failed(reg.SetRaw(kAgentKey, kLastSpeedbps, platform::RegType::Qword, &value, sizeof value)))
    ReportError("Could not store %s", kLastSpeedbps);
}

// The instance's "DBEntry" pairs also go into rows after the first, which the
// framework does not stamp.
void CLineSpeedTestModule::WriteDbEntries(const std::string& section, int row) const {
  // The leading :: reaches the free function of the same name; without it the name would resolve
  // to this member.
  if (row >= 2) ::WriteDbEntries(ResultsStore(), kName, section, row);
}
