#include "LiveLines.h"

#include "Units.h"

namespace linegaugecli {

namespace {
// A rest shorter than this at a direction's end gets no line of its own,
// unless the direction has had none.
constexpr double kShortestRest = 0.1;
}  // namespace

LiveLines::LiveLines(std::FILE* out, unsigned intervalSeconds, double warmUpSeconds)
    : out_(out), intervalSeconds_(intervalSeconds > 0 ? intervalSeconds : 1), warmUpSeconds_(warmUpSeconds) {}

void LiveLines::Update(const TestProgress& p) {
  const bool uploadOver = p.step >= TestProgress::WAITING_FOR_DOWNLOAD;
  Feed(up_, p.uploadSeconds, p.uploadBytes, uploadOver);
  Feed(down_, p.downloadSeconds, p.downloadBytes, p.step >= TestProgress::WAITING_FOR_RESULTS);
}

void LiveLines::Finish() {
  Close(up_);
  Close(down_);
}

void LiveLines::Feed(Direction& d, double seconds, std::int64_t bytes, bool over) {
  if (d.over || seconds <= 0) return;
  d.seconds = seconds;
  d.bytes = bytes;
  // Readings come a little after each interval's end; the line covers up
  // to the reading, and the next interval starts there.
  if (d.seconds >= d.intervalStart + intervalSeconds_) Line(d);
  if (over) Close(d);
}

void LiveLines::Close(Direction& d) {
  if (d.over) return;
  d.over = true;
  const double rest = d.seconds - d.intervalStart;
  if (rest > 0 && (rest >= kShortestRest || !d.lined)) Line(d);
}

void LiveLines::Line(Direction& d) {
  const double seconds = d.seconds - d.intervalStart;
  const std::int64_t bytes = d.bytes - d.bytesAtStart;
  const double rate = seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds : 0.0;
  const bool warmUp = d.intervalStart < warmUpSeconds_ - 0.05;
  std::fprintf(out_, "%-6s %6.2f-%-6.2f s  %10s  %12s%s\n", d.label, d.intervalStart, d.seconds,
               ScaledBytes(bytes).c_str(), ScaledRate(rate).c_str(), warmUp ? "  (warm-up)" : "");
  std::fflush(out_);
  d.lined = true;
  d.intervalStart = d.seconds;
  d.bytesAtStart = d.bytes;
}

}  // namespace linegaugecli
