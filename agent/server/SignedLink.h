// Browser links to the operator's pages, signed so the page can trust the
// agent ID: base?agent_id=<id>&ts=<corrected time>&md5=<digest>.
#pragma once
#include <string>

class CReporter;

// Empty when the base URL already holds a query or the salt cannot be read
// (the reason is logged through `log`, or under "SignedLink" without one).
std::string MakeSignedLink(const std::string& baseUrl, const CReporter* log = nullptr);
