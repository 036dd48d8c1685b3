// A loadable module with its own copy of the reporter, as the adapter
// library has: it finds the host's log file through the shared name.
#include "agent/foundation/CReporter.h"

extern "C" __attribute__((visibility("default"))) void AttachModuleReport(const char* text) {
  CReporter reporter;
  reporter.SetName("Module");
  reporter.Report("%s", text);
}
