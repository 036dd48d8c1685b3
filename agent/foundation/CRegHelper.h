// Thin typed access to the registry store with HRESULT results; each call
// opens what it needs, does one thing and closes it again.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "agent/foundation/CReporter.h"
#include "platform/registry.h"
#include "platform/types.h"

class CRegHelper : public CReporter {
 public:
  CRegHelper();
  explicit CRegHelper(platform::RegRoot root, bool ownsRoot = false);

  // The root used by helpers built without one (the application sets LocalMachine).
  static void SetDefaultRoot(platform::RegRoot root);
  static platform::RegRoot DefaultRoot();

  HRESULT GetRaw(const std::string& path, const std::string& name, std::vector<std::uint8_t>* buffer,
                 platform::RegType* type);
  HRESULT GetString(const std::string& path, const std::string& name, std::string* text);
  HRESULT GetDWORD(const std::string& path, const std::string& name, std::uint32_t* value);
  // A REG_QWORD, or a REG_DWORD widened (values older agents kept in 32 bits).
  HRESULT GetQWORD(const std::string& path, const std::string& name, std::uint64_t* value);
  HRESULT GetBool(const std::string& path, const std::string& name, bool* flag);
  HRESULT GetBinary(const std::string& path, const std::string& name, std::vector<std::uint8_t>* data);

  HRESULT SetRaw(const std::string& path, const std::string& name, platform::RegType type,
                 const void* data, std::size_t size);
  HRESULT SetString(const std::string& path, const std::string& name, const char* text);
  HRESULT SetDWORD(const std::string& path, const std::string& name, std::uint32_t value);
  HRESULT SetQWORD(const std::string& path, const std::string& name, std::uint64_t value);
  HRESULT SetBool(const std::string& path, const std::string& name, bool flag);
  HRESULT SetBinary(const std::string& path, const std::string& name, const void* data, std::size_t size);

  // 1 when the key cannot be opened, else 0.
  int KeyMissing(const std::string& path);
  // Error when the path cannot be opened, 1 when the subkey is missing, else 0.
  HRESULT SubkeyMissing(const std::string& path, const std::string& subkey);
  // Nonzero unless the value exists.
  HRESULT ValueMissing(const std::string& path, const std::string& name);
  // 0 when newly created, 1 when it existed, else the error.
  HRESULT CreateSubkey(const std::string& parent, const std::string& subkey);
  HRESULT CreatePath(const std::string& path);
  HRESULT DeleteValue(const std::string& path, const std::string& name);
  // Deletes a key without subkeys.
  HRESULT DeleteKey(const std::string& path);
  HRESULT EnumValueNames(const std::string& path, std::vector<std::string>* names);

 private:
  platform::RegRoot root_;
  [[maybe_unused]] bool ownsRoot_ = false;  // roots are the store's own: nothing to close
};
