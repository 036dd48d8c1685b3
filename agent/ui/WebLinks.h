// The links the tray hands to the desktop's opener: web pages only. A link
// comes from the service's messages and the downloaded configuration, so any
// other scheme (file:, a desktop file, a custom handler) is refused.
#pragma once
#include <string>

namespace weblinks {

// True for an "http://" or "https://" link (scheme in any case) with a host
// part and no control characters.
bool IsWebLink(const std::u16string& link);
bool IsWebLink(const std::string& link);

}  // namespace weblinks
