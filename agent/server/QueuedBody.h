// A results body kept on disk until the service has taken it: a first line
// naming the address it goes to, then the body exactly as it is posted. The
// line is never posted; a file without it (an older agent's queue) is all body.
#pragma once
#include <string>
#include <string_view>

namespace queued_body {

// The text to store for `body`, bound for `url`.
std::string Compose(std::string_view url, std::string_view body);
// The address and the body of a stored text; `url` is empty when none was kept.
void Split(std::string_view stored, std::string* url, std::string* body);
// True when `body` has the form of a results body the agent builds: form
// fields in URL-encoded bytes, starting with "type=", with a "session" (or an
// environment "env") row whose columns hold the agent's id.
bool HasResultsShape(std::string_view body);

}  // namespace queued_body
