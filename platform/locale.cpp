/*
 * Derives an upper-case territory from the first non-empty locale variable, cutting the codeset
 * and modifier before looking for the underscore.
 */
#include "platform/locale.h"

#include <cctype>
#include <cstdlib>

namespace platform {

std::string LocaleTerritory() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    // language[_territory][.codeset][@modifier]
    std::string name(value);
    const std::size_t end = name.find_first_of(".@");
    if (end != std::string::npos) name.resize(end);
    const std::size_t underscore = name.find('_');
    // The first set variable decides alone: LC_ALL "C" gives an empty result even if LANG is
    // "en_GB.UTF-8".
    if (underscore == std::string::npos) return {};
    std::string territory = name.substr(underscore + 1);
    for (char& c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return territory;
  }
  return {};
}

}  // namespace platform
