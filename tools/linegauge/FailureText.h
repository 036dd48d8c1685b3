// A failed test in the words of a Linux network tool: the step that failed,
// the address and port it was at, what went wrong, and the library's own code
// in brackets, e.g.
//   connecting to 127.0.0.1 port 5000 (--port): connection refused [code 10061]
#pragma once

#include <string>

#include "LineGauge.h"

namespace linegaugecli {

struct FailureContext {
  TestProgress::Step_T step = TestProgress::IDLE;  // the step the test failed in
  int category = 0;
  int code = 0;
  std::string reason;  // the library's text
  std::string server, port, testPort;
  bool udp = false;
};

std::string DescribeFailure(const FailureContext& failure);
// The step as a short name for JSON ("connecting", "upload", ...).
const char* StepName(TestProgress::Step_T step);

}  // namespace linegaugecli
