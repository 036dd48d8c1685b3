/*
 * Reads and writes typed registry values under one root key per helper, turning the store's Win32
 * error codes into HRESULTs. The typed getters fetch bytes and type through GetRaw and then check
 * the type themselves; the setters end in SetRaw. The remaining methods test, create, delete and
 * list keys and values directly on the store. The existence tests return 0 for "present", so their
 * results read the other way round from a boolean.
 */
#include "agent/foundation/CRegHelper.h"

#include <atomic>
#include <cstring>

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

namespace {
// Shared by the whole process and atomic because helpers may be built on one thread while another
// changes it.
std::atomic<RegRoot> gDefaultRoot{RegRoot::CurrentUser};
constexpr HRESULT kUnsupportedType = HResultFromWin32(ERROR_UNSUPPORTED_TYPE);
}  // namespace

// The default root is copied at construction, so SetDefaultRoot affects helpers built afterwards
// and not existing ones.
CRegHelper::CRegHelper() : root_(gDefaultRoot.load()) { SetName("RegHelper"); }

CRegHelper::CRegHelper(RegRoot root, bool ownsRoot) : root_(root), ownsRoot_(ownsRoot) { SetName("RegHelper"); }

void CRegHelper::SetDefaultRoot(RegRoot root) { gDefaultRoot = root; }
RegRoot CRegHelper::DefaultRoot() { return gDefaultRoot.load(); }

HRESULT CRegHelper::GetRaw(const std::string& path, const std::string& name, std::vector<std::uint8_t>* buffer,
                           RegType* type) {
  auto registry = platform::Registry::Default();
  // KeyExists returns an error code, zero meaning the key is there. Testing the key first lets the
  // report tell a missing key from a missing value.
  if (std::uint32_t err = registry->KeyExists(root_, path)) {
    ReportError("RegOpenKeyEx(%s) failed, error %d.", path.c_str(), static_cast<int>(err));
    return HResultFromWin32(err);
  }
  RegValue value;
  if (std::uint32_t err = registry->QueryValue(root_, path, name, &value)) {
    ReportError("RegQueryValueEx(%s, %s) failed, error %d.", path.c_str(), name.c_str(), static_cast<int>(err));
    return HResultFromWin32(err);
  }
  // Either output may be null, and both stay untouched on failure.
  if (buffer) *buffer = std::move(value.data);
  if (type) *type = value.type;
  return S_OK;
}

HRESULT CRegHelper::GetString(const std::string& path, const std::string& name, std::string* text) {
  std::vector<std::uint8_t> data;
  RegType type = RegType::None;
  HRESULT hr = GetRaw(path, name, &data, &type);
  if (Failed(hr)) return hr;
  // A wrong type is returned without a ReportError call. CConfigHandler::Load relies on the
  // failure to go on and try GetDWORD for the same name.
  if (type != RegType::Sz && type != RegType::ExpandSz) return kUnsupportedType;
  std::string value(data.begin(), data.end());
  auto nul = value.find('\0');
  // Stored strings normally carry their terminator, as SetString writes it, so the text is cut at
  // the first NUL. Data without one is taken whole.
  if (nul != std::string::npos) value.resize(nul);
  if (text) *text = std::move(value);
  return S_OK;
}

HRESULT CRegHelper::GetDWORD(const std::string& path, const std::string& name, std::uint32_t* value) {
  std::vector<std::uint8_t> data;
  RegType type = RegType::None;
  HRESULT hr = GetRaw(path, name, &data, &type);
  if (Failed(hr)) return hr;
  // The size is checked because the copy below reads four bytes whatever the stored length; longer
  // data is accepted and its tail ignored.
  if (type != RegType::Dword || data.size() < 4) return kUnsupportedType;
  if (value) std::memcpy(value, data.data(), 4);
  return S_OK;
}

HRESULT CRegHelper::GetQWORD(const std::string& path, const std::string& name, std::uint64_t* value) {
  std::vector<std::uint8_t> data;
  RegType type = RegType::None;
  HRESULT hr = GetRaw(path, name, &data, &type);
  if (Failed(hr)) return hr;
  std::uint64_t read = 0;
  if (type == RegType::Qword && data.size() == 8) {
    std::memcpy(&read, data.data(), 8);
  } else if (type == RegType::Dword && data.size() == 4) {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, data.data(), 4);
    read = narrow;
  } else {
    return kUnsupportedType;
  }
  if (value) *value = read;
  return S_OK;
}

HRESULT CRegHelper::GetBool(const std::string& path, const std::string& name, bool* flag) {
  std::uint32_t value = 0;
  HRESULT hr = GetDWORD(path, name, &value);
  // Any nonzero DWORD is true, and on failure the caller's flag keeps its value, so it can be
  // preset with a default.
  if (Succeeded(hr) && flag) *flag = value != 0;
  return hr;
}

HRESULT CRegHelper::GetBinary(const std::string& path, const std::string& name, std::vector<std::uint8_t>* data) {
  RegType type = RegType::None;
  std::vector<std::uint8_t> bytes;
  HRESULT hr = GetRaw(path, name, &bytes, &type);
  if (Failed(hr)) return hr;
  if (type != RegType::Binary) return kUnsupportedType;
  if (data) *data = std::move(bytes);
  return S_OK;
}

HRESULT CRegHelper::SetRaw(const std::string& path, const std::string& name, RegType type, const void* data,
                           std::size_t size) {
  // Null is refused even with a size of 0, so SetBinary needs a non-null pointer to store empty
  // data.
  if (!data) return E_POINTER;
  return HResultFromWin32(platform::Registry::Default()->SetValue(root_, path, name, type, data, size));
}

HRESULT CRegHelper::SetString(const std::string& path, const std::string& name, const char* text) {
  const char* value = text ? text : "";
  // The terminator is part of the stored size: "abc" takes 4 bytes, and a null text is stored as a
  // single NUL.
  return SetRaw(path, name, RegType::Sz, value, std::strlen(value) + 1);
}

HRESULT CRegHelper::SetDWORD(const std::string& path, const std::string& name, std::uint32_t value) {
  return SetRaw(path, name, RegType::Dword, &value, sizeof value);
}

HRESULT CRegHelper::SetQWORD(const std::string& path, const std::string& name, std::uint64_t value) {
  return SetRaw(path, name, RegType::Qword, &value, sizeof value);
}

HRESULT CRegHelper::SetBool(const std::string& path, const std::string& name, bool flag) {
  return SetDWORD(path, name, flag ? 1u : 0u);
}

HRESULT CRegHelper::SetBinary(const std::string& path, const std::string& name, const void* data, std::size_t size) {
  return SetRaw(path, name, RegType::Binary, data, size);
}

int CRegHelper::KeyMissing(const std::string& path) {
  // Any error counts as missing, not just an absent key. Use SubkeyMissing or ValueMissing where
  // the cause matters.
  return platform::Registry::Default()->KeyExists(root_, path) == 0 ? 0 : 1;
}

HRESULT CRegHelper::SubkeyMissing(const std::string& path, const std::string& subkey) {
  auto registry = platform::Registry::Default();
  if (std::uint32_t err = registry->KeyExists(root_, path)) return HResultFromWin32(err);
  // Three outcomes are possible: an error when the parent cannot be opened, 0 when the subkey
  // exists and 1 when it does not. As an HRESULT, 1 is a success code, so callers must compare
  // with 0 and not only test for failure.
  return registry->KeyExists(root_, path + "\\" + subkey) == 0 ? 0 : 1;
}

HRESULT CRegHelper::ValueMissing(const std::string& path, const std::string& name) {
  auto registry = platform::Registry::Default();
  std::uint32_t err = registry->QueryValue(root_, path, name, nullptr);
  // ERROR_MORE_DATA means the value exists but its data was not delivered, which is enough here.
  // Otherwise the error itself is returned, not 1.
  return err == 0 || err == ERROR_MORE_DATA ? 0 : HResultFromWin32(err);
}

HRESULT CRegHelper::CreateSubkey(const std::string& parent, const std::string& subkey) {
  bool existed = false;
  std::uint32_t err = platform::Registry::Default()->CreateKey(root_, parent, subkey, &existed);
  if (err) return HResultFromWin32(err);
  // Both results are successes: 1 says the key was already there, 0 that this call created it.
  return existed ? 1 : 0;
}

HRESULT CRegHelper::CreatePath(const std::string& path) {
  // The store creates every missing key along the path in one transaction.
  return HResultFromWin32(platform::Registry::Default()->CreateKeyPath(root_, path));
}

HRESULT CRegHelper::DeleteValue(const std::string& path, const std::string& name) {
  HRESULT missing = ValueMissing(path, name);
  // The check returns the lookup error for an absent value before any delete is tried, and without
  // a report, since ValueMissing does not go through GetRaw.
  if (missing != 0) return missing;
  return HResultFromWin32(platform::Registry::Default()->DeleteValue(root_, path, name));
}

HRESULT CRegHelper::DeleteKey(const std::string& path) {
  return HResultFromWin32(platform::Registry::Default()->DeleteKey(root_, path));
}

HRESULT CRegHelper::EnumValueNames(const std::string& path, std::vector<std::string>* names) {
  std::uint32_t err = platform::Registry::Default()->EnumValueNames(root_, path, names);
  if (err) {
    ReportError("RegQueryInfoKey failed, error %d.", static_cast<int>(err));
    return HResultFromWin32(err);
  }
  return S_OK;
}
