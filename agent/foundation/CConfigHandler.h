// The settings store: a process-wide typed cache of the agent key's values,
// answered under one lock and written back one value or all at a time.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum class ConfigKind { Long = 0, Double = 1, Bool = 2, String = 3 };

class CConfigHandler {
 public:
  bool Load(const std::string& rootPath, const std::string& subkey);
  // Writes every entry, or only `name`; excluded names are skipped; stops at the first failure.
  bool Save(const std::string& rootPath, const std::string& subkey, const char* name = nullptr);
  bool Set(const std::string& name, const std::string& text, ConfigKind kind, bool save);
  bool SetLong(const std::string& name, long value, bool save = false);
  bool SetDouble(const std::string& name, double value, bool save = false);
  bool SetBool(const std::string& name, bool value, bool save = false);
  bool SetString(const std::string& name, const std::string& value, bool save = false);

  bool Get(const std::string& name, ConfigKind kind, std::string* text) const;
  bool GetLong(const std::string& name, long* value) const;
  bool GetBool(const std::string& name, bool* value) const;
  bool GetDouble(const std::string& name, double* value) const;
  bool GetString(const std::string& name, std::string* value) const;
  // GetLong + 1, or 1 when absent.
  bool Increment(const std::string& name, bool save);
  void ExcludeFromSave(const std::string& name);

  // Kind of a cached entry, for tests and diagnostics.
  bool KindOf(const std::string& name, ConfigKind* kind) const;
  // Drops every entry, exclusion and remembered location (tests start clean).
  void Reset();

 private:
  struct Entry {
    ConfigKind kind;
    std::string text;
  };
  bool SaveLocked(const std::string& rootPath, const std::string& subkey, const char* name);

  mutable std::recursive_mutex lock_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> excluded_;
  std::string rootPath_;
  std::string subkey_;
  bool haveLocation_ = false;
};

// The process's one settings store.
CConfigHandler& Settings();
