// Reader and writer of Windows-style INI files: "[section]" headers and
// "key=value" lines. Section and key names compare without regard to case,
// the first of duplicate sections or keys wins, blanks around names and
// values are dropped, a value in matching quotes loses them and lines
// starting with ";" are comments. Every lookup reads the file afresh, so a
// replaced file is seen at the next call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CIni {
 public:
  CIni() = default;
  explicit CIni(const char* path);
  virtual ~CIni();

  // A null path leaves the reader without a file (every lookup gives its default).
  void SetPath(const char* path);
  // Empty when no path is set.
  std::string GetPath() const;
  bool HasPath() const;

  // The value, or the default (empty text for a null default) when the key is
  // missing; a null section or key gives a copy of the default.
  std::string GetString(const char* section, const char* key, const char* defaultValue) const;
  std::u16string GetStringW(const char* section, const char* key, const char16_t* defaultValue) const;
  // Unsigned conversion in base 2, 8 or 16 (anything else is 10) of at most
  // the first 64 characters: leading blanks and one sign, digits up to the
  // first non-digit, a minus negating in unsigned arithmetic ("-1" reads as -1).
  // The default when the value is empty.
  int GetInt(const char* section, const char* key, int defaultValue, int base = 10) const;
  // "true"/"yes" in any case or a nonzero decimal number; the default when empty.
  bool GetBool(const char* section, const char* key, bool defaultValue) const;
  // Key names of the section in file order (lines without "=" or starting with
  // "=" are skipped).
  void GetKeyNames(const char* section, std::vector<std::string>* names) const;
  // The section's lines as NUL-terminated strings followed by a final NUL.
  // Returns the characters written without the final NUL; with a null buffer,
  // the buffer size needed. A too small buffer receives as many whole lines as fit.
  std::size_t GetSection(const char* section, char* buffer, std::size_t size) const;
  std::vector<std::string> GetSectionLines(const char* section) const;
  // Sets one value (a null value writes an empty one), keeping every other
  // line of the file; the file is replaced atomically.
  bool WriteString(const char* section, const char* key, const char* value);

  // Larger files are not read (every lookup gives its default): real ones are
  // kilobytes, and each lookup reads the file afresh.
  static constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

  // The unsigned conversion of GetInt on a text, exposed for its own tests.
  static int ConvertUnsigned(const std::string& text, int base);
  // The decimal reading of GetInt (leading blanks, one sign, digits up to the
  // first non-digit), checked: false when the number lies outside
  // [minimum, maximum], where GetInt would wrap or saturate it.
  static bool ParseDecimal(const std::string& text, std::int64_t minimum, std::int64_t maximum, std::int64_t* value);
  // True when the key holds a value whose decimal number does not fit an int:
  // a configuration check reports it as invalid instead of using GetInt's wrapped value.
  bool IntOverflows(const char* section, const char* key) const;

 private:
  struct Parsed;
  // The file's current content, parsed; the parse is reused while the content stays the same.
  std::shared_ptr<const Parsed> Load() const;
  bool Lookup(const char* section, const char* key, std::string* value) const;
  bool ReadFile(std::string* content) const;

  mutable std::mutex pathLock_;  // the update side re-points the reader while others read
  std::optional<std::string> path_;
  mutable std::mutex cacheLock_;
  mutable std::shared_ptr<const Parsed> cache_;
};
