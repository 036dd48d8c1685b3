// The process's locale as the agent reports it.
#pragma once
#include <string>

namespace platform {

// ISO 3166 country of the process locale: the territory of LC_ALL, else
// LC_CTYPE, else LANG ("en_GB.UTF-8" gives "GB"); empty when none names one.
std::string LocaleTerritory();

}  // namespace platform
