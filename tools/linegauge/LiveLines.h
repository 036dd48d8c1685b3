// The lines linegauge prints while a test runs: one per interval and
// direction, from the library's progress (the client's own byte counts), as
// a person at a terminal expects of a speed-test tool.
#pragma once

#include <cstdint>
#include <cstdio>

#include "LineGauge.h"

namespace linegaugecli {

class LiveLines {
 public:
  // intervalSeconds: the length of a line's interval (at least 1 is used);
  // warmUpSeconds: the start of each direction the measurement leaves out
  // (0 for none); its lines are marked.
  LiveLines(std::FILE* out, unsigned intervalSeconds, double warmUpSeconds);

  // A fresh reading of CCoravelLineGauge::GetProgress: prints the intervals
  // that have ended, and the rest of a direction that is over.
  void Update(const TestProgress& progress);
  // The test is over: prints the rest of what was measured.
  void Finish();

 private:
  struct Direction {
    const char* label;
    double intervalStart = 0;
    std::int64_t bytesAtStart = 0;
    double seconds = 0;  // the last reading
    std::int64_t bytes = 0;
    bool lined = false;  // a line was printed
    bool over = false;
  };
  void Feed(Direction& d, double seconds, std::int64_t bytes, bool over);
  void Close(Direction& d);
  void Line(Direction& d);

  std::FILE* out_;
  double intervalSeconds_;
  double warmUpSeconds_;
  Direction up_{"[up]"};
  Direction down_{"[down]"};
};

}  // namespace linegaugecli
