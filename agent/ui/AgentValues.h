// Values of the agent key read straight from the store, quietly: a value the
// service has not written yet is normal for the tray, not an error to log.
#pragma once
#include <string>

// The text of a string value; empty when absent.
std::string AgentText(const char* name);
// A DWORD or QWORD value; 0 when absent.
long AgentNumber(const char* name);
