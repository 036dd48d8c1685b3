/*
 * Keeps named settings as text tagged with a kind, in one map behind one lock. Load fills the map
 * from a registry key and remembers that key. The typed setters format their value and pass it to
 * Set, while the typed getters ask Get for the text and, except for strings, parse it back. A
 * setter told to save writes its one entry to the remembered key through SaveLocked, which Save
 * also uses for a key the caller names. With no remembered key such a setter changes the cache
 * alone.
 */
#include "agent/foundation/CConfigHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/foundation/CRegHelper.h"
#include "platform/text.h"

namespace {

// A registry text that looks like a signed or unsigned decimal with a point is a double.
bool LooksLikeDouble(const std::string& text) {
  if (text.empty()) return false;
  const char first = text[0];
  // The first character must be a sign or a digit, so "-0.5" counts as a double while ".5" and "5"
  // stay strings.
  const bool numericStart = first == '-' || first == '+' || (first >= '0' && first <= '9');
  return numericStart && text.find('.') != std::string::npos;
}

std::string KeyPath(const std::string& rootPath, const std::string& subkey) {
  // An empty half is left out together with the separator, so joining adds no stray backslash at
  // either end.
  if (rootPath.empty()) return subkey;
  if (subkey.empty()) return rootPath;
  return rootPath + "\\" + subkey;
}

}  // namespace

CConfigHandler& Settings() {
  static CConfigHandler store;
  return store;
}

bool CConfigHandler::Load(const std::string& rootPath, const std::string& subkey) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  rootPath_ = rootPath;
  subkey_ = subkey;
  // The location is kept even when the key turns out to be missing, so a later setter with save
  // still has a target.
  haveLocation_ = true;
  const std::string path = KeyPath(rootPath, subkey);
  CRegHelper reg;
  if (reg.KeyMissing(path)) return false;
  std::vector<std::string> names;
  if (Failed(reg.EnumValueNames(path, &names))) return false;

  // Names found here replace cached ones, kind included. The map is not cleared first, so cached
  // names the key lacks survive a second Load.
  for (const auto& name : names) {
    std::string text;
    std::uint32_t number = 0;
    if (Succeeded(reg.GetString(path, name, &text))) {
      if (LooksLikeDouble(text)) {
        // The text is brought to the form SetDouble produces, six decimals: "1.5" is cached as
        // "1.500000".
        entries_[name] = Entry{ConfigKind::Double, platform::Format("%lf", std::strtod(text.c_str(), nullptr))};
      } else {
        entries_[name] = Entry{ConfigKind::String, text};
      }
    } else if (Succeeded(reg.GetDWORD(path, name, &number))) {
      // Reading the DWORD as signed keeps negative numbers intact: 0xFFFFFFFF is cached as "-1",
      // and SaveLocked casts that back to 0xFFFFFFFF.
      entries_[name] = Entry{ConfigKind::Long, platform::Format("%ld", static_cast<long>(static_cast<std::int32_t>(number)))};
    }
    // Other types (binary values) are not settings.
  }
  return true;
}

bool CConfigHandler::Save(const std::string& rootPath, const std::string& subkey, const char* name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return SaveLocked(rootPath, subkey, name);
}

// Runs under the lock that Save and Set already hold. A name that is not cached or is excluded
// writes nothing and still gives true. Entries written before a failure stay written.
bool CConfigHandler::SaveLocked(const std::string& rootPath, const std::string& subkey, const char* name) {
  const std::string path = KeyPath(rootPath, subkey);
  CRegHelper reg;
  for (const auto& [entryName, entry] : entries_) {
    if (name && entryName != name) continue;
    if (std::find(excluded_.begin(), excluded_.end(), entryName) != excluded_.end()) continue;
    HRESULT hr = S_OK;
    switch (entry.kind) {
      case ConfigKind::Long:
        hr = reg.SetDWORD(path, entryName, static_cast<std::uint32_t>(std::strtol(entry.text.c_str(), nullptr, 10)));
        break;
      case ConfigKind::Bool:
        hr = reg.SetDWORD(path, entryName, std::strtol(entry.text.c_str(), nullptr, 10) != 0 ? 1u : 0u);
        break;
      case ConfigKind::Double:
      case ConfigKind::String:
        hr = reg.SetString(path, entryName, entry.text.c_str());
        break;
    }
    if (Failed(hr)) return false;
  }
  return true;
}

bool CConfigHandler::Set(const std::string& name, const std::string& text, ConfigKind kind, bool save) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The kind argument counts only for a new name. SetLong with 5 on a Double entry stores "5"
  // there, which GetDouble then reads and GetLong refuses.
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    entries_.emplace(name, Entry{kind, text});
  } else {
    it->second.text = text;  // an entry keeps the kind it was created with
  }
  if (save && haveLocation_) return SaveLocked(rootPath_, subkey_, name.c_str());
  return true;
}

bool CConfigHandler::SetLong(const std::string& name, long value, bool save) {
  return Set(name, platform::Format("%ld", value), ConfigKind::Long, save);
}

bool CConfigHandler::SetDouble(const std::string& name, double value, bool save) {
  return Set(name, platform::Format("%lf", value), ConfigKind::Double, save);
}

bool CConfigHandler::SetBool(const std::string& name, bool value, bool save) {
  return Set(name, platform::Format("%ld", value ? 1L : 0L), ConfigKind::Bool, save);
}

bool CConfigHandler::SetString(const std::string& name, const std::string& value, bool save) {
  return Set(name, value, ConfigKind::String, save);
}

bool CConfigHandler::Get(const std::string& name, ConfigKind kind, std::string* text) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  // SaveLocked writes a Bool as a DWORD and Load brings a DWORD back as Long, so a Bool request
  // has to accept Long too. The reverse does not hold: GetLong fails on an entry created by
  // SetBool.
  const bool matches = it->second.kind == kind || (kind == ConfigKind::Bool && it->second.kind == ConfigKind::Long);
  if (!matches) return false;
  if (text) *text = it->second.text;
  return true;
}

bool CConfigHandler::GetLong(const std::string& name, long* value) const {
  std::string text;
  if (!Get(name, ConfigKind::Long, &text)) return false;
  if (value) *value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

bool CConfigHandler::GetBool(const std::string& name, bool* value) const {
  std::string text;
  if (!Get(name, ConfigKind::Bool, &text)) return false;
  if (value) *value = std::strtol(text.c_str(), nullptr, 10) != 0;
  return true;
}

bool CConfigHandler::GetDouble(const std::string& name, double* value) const {
  std::string text;
  if (!Get(name, ConfigKind::Double, &text)) return false;
  if (value) *value = std::strtod(text.c_str(), nullptr);
  return true;
}

bool CConfigHandler::GetString(const std::string& name, std::string* value) const {
  return Get(name, ConfigKind::String, value);
}

bool CConfigHandler::Increment(const std::string& name, bool save) {
  // Held across the read and the write so that two threads cannot both add to the same old value.
  // GetLong and Set lock again inside, which is why the mutex must be recursive.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  long value = 0;
  if (!GetLong(name, &value)) value = 0;
  return SetLong(name, value + 1, save);
}

void CConfigHandler::ExcludeFromSave(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Exclusion affects SaveLocked alone; the entry stays cached and readable. The search keeps a
  // name from being listed twice.
  if (std::find(excluded_.begin(), excluded_.end(), name) == excluded_.end()) excluded_.push_back(name);
}

bool CConfigHandler::KindOf(const std::string& name, ConfigKind* kind) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  if (kind) *kind = it->second.kind;
  return true;
}

void CConfigHandler::Reset() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  entries_.clear();
  excluded_.clear();
  rootPath_.clear();
  subkey_.clear();
  // From here until the next Load, setters told to save touch only the cache.
  haveLocation_ = false;
}
