// Registry defaults every role writes at start: the agent key, "Log To File",
// "Log Cycle Days" and "Log Path" (the data folder, created when missing).
#pragma once
#include "platform/types.h"

HRESULT WriteStartupDefaults();
