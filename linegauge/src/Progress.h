// The running test's step and the bytes its connections moved in that step,
// kept process-wide (tests run one at a time) so that a live display can read
// them from its own thread while DoTest runs.
#pragma once

#include <cstdint>

#include "LineGauge.h"

namespace linegauge::progress {

// A new step; IDLE (a new test) clears the figures of the last.
void EnterStep(TestProgress::Step_T step);
void AddSent(std::uint64_t bytes);
void AddReceived(std::uint64_t bytes);
TestProgress Snapshot();

}  // namespace linegauge::progress
