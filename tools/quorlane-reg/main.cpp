// quorlane-reg: query, add and delete values and keys of the agent's registry
// store, in the manner of the Windows reg command.
//
//   quorlane-reg query  <key> [/v <name>] [/s]
//   quorlane-reg add    <key> [/v <name> /t <type> /d <data>] [/f]
//   quorlane-reg delete <key> [/v <name>] [/f]
//
// <key> starts with HKLM\ or HKCU\ (HKEY_LOCAL_MACHINE\, HKEY_CURRENT_USER\).
// Types: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY (hex digits).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

namespace {

struct Args {
  std::string verb;
  std::string key;
  std::string valueName;
  bool haveValue = false;
  std::string type = "REG_SZ";
  std::string data;
  bool recursive = false;
};

int Usage() {
  std::fputs(
      "usage: quorlane-reg query  <key> [/v <name>] [/s]\n"
      "       quorlane-reg add    <key> [/v <name> /t <type> /d <data>] [/f]\n"
      "       quorlane-reg delete <key> [/v <name>] [/f]\n"
      "<key> begins with HKLM\\ or HKCU\\; types REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY\n",
      stderr);
  return 2;
}

bool SplitRoot(const std::string& full, RegRoot* root, std::string* path) {
  auto slash = full.find('\\');
  std::string head = full.substr(0, slash);
  *path = slash == std::string::npos ? std::string() : full.substr(slash + 1);
  if (platform::EqualsNoCase(head, "HKLM") || platform::EqualsNoCase(head, "HKEY_LOCAL_MACHINE")) {
    *root = RegRoot::LocalMachine;
    return true;
  }
  if (platform::EqualsNoCase(head, "HKCU") || platform::EqualsNoCase(head, "HKEY_CURRENT_USER")) {
    *root = RegRoot::CurrentUser;
    return true;
  }
  return false;
}

const char* TypeName(RegType type) {
  switch (type) {
    case RegType::Sz: return "REG_SZ";
    case RegType::ExpandSz: return "REG_EXPAND_SZ";
    case RegType::Binary: return "REG_BINARY";
    case RegType::Dword: return "REG_DWORD";
    case RegType::Qword: return "REG_QWORD";
    default: return "REG_NONE";
  }
}

std::string ValueText(const RegValue& v) {
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: return platform::SzText(v);
    case RegType::Dword: {
      std::uint32_t n = 0;
      if (v.data.size() >= 4) std::memcpy(&n, v.data.data(), 4);
      return platform::Format("0x%x", n);
    }
    case RegType::Qword: {
      unsigned long long n = 0;
      if (v.data.size() >= 8) std::memcpy(&n, v.data.data(), 8);
      return platform::Format("0x%llx", n);
    }
    default: {
      std::string hex;
      for (auto b : v.data) hex += platform::Format("%02X", b);
      return hex;
    }
  }
}

int Fail(const char* what, std::uint32_t err) {
  std::fprintf(stderr, "ERROR: %s: %s (%u)\n", what, platform::SystemMessage(err).c_str(), err);
  return 1;
}

int Query(platform::Registry& reg, RegRoot root, const std::string& path, const std::string& display, const Args& a) {
  if (a.haveValue) {
    RegValue v;
    if (std::uint32_t err = reg.QueryValue(root, path, a.valueName, &v)) return Fail("query", err);
    std::printf("%s\n    %s    %s    %s\n", display.c_str(), a.valueName.c_str(), TypeName(v.type), ValueText(v).c_str());
    return 0;
  }
  std::vector<std::string> names;
  if (std::uint32_t err = reg.EnumValueNames(root, path, &names)) return Fail("query", err);
  std::printf("%s\n", display.c_str());
  for (const auto& name : names) {
    RegValue v;
    if (reg.QueryValue(root, path, name, &v) == 0) {
      std::printf("    %s    %s    %s\n", name.c_str(), TypeName(v.type), ValueText(v).c_str());
    }
  }
  std::vector<std::string> subkeys;
  reg.EnumSubkeyNames(root, path, &subkeys);
  for (const auto& sub : subkeys) {
    const std::string childPath = path.empty() ? sub : path + "\\" + sub;
    if (a.recursive) {
      std::printf("\n");
      Query(reg, root, childPath, display + "\\" + sub, a);
    } else {
      std::printf("%s\\%s\n", display.c_str(), sub.c_str());
    }
  }
  return 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Numbers start with a digit: strtoul would take blanks and a sign too.
bool StartsWithDigit(const std::string& text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

bool ParseData(const Args& a, RegValue* v) {
  char* end = nullptr;
  if (a.type == "REG_SZ" || a.type == "REG_EXPAND_SZ") {
    *v = platform::MakeSz(a.data, a.type == "REG_SZ" ? RegType::Sz : RegType::ExpandSz);
    return true;
  }
  if (a.type == "REG_DWORD") {
    errno = 0;
    unsigned long n = std::strtoul(a.data.c_str(), &end, 0);
    if (!StartsWithDigit(a.data) || *end || errno || n > 0xFFFFFFFFul) return false;
    *v = platform::MakeDword(static_cast<std::uint32_t>(n));
    return true;
  }
  if (a.type == "REG_QWORD") {
    errno = 0;
    unsigned long long n = std::strtoull(a.data.c_str(), &end, 0);
    if (!StartsWithDigit(a.data) || *end || errno) return false;
    v->type = RegType::Qword;
    v->data.resize(8);
    std::memcpy(v->data.data(), &n, 8);
    return true;
  }
  if (a.type == "REG_BINARY") {
    if (a.data.size() % 2) return false;
    v->type = RegType::Binary;
    v->data.clear();
    for (std::size_t i = 0; i < a.data.size(); i += 2) {
      if (!IsHexDigit(a.data[i]) || !IsHexDigit(a.data[i + 1])) return false;
      v->data.push_back(static_cast<std::uint8_t>(std::strtoul(a.data.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  Args a;
  a.verb = platform::ToLowerAscii(argv[1]);
  a.key = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string opt = platform::ToLowerAscii(argv[i]);
    if ((opt == "/v" || opt == "-v") && i + 1 < argc) {
      a.valueName = argv[++i];
      a.haveValue = true;
    } else if ((opt == "/t" || opt == "-t") && i + 1 < argc) {
      a.type = platform::ToUpperAscii(argv[++i]);
    } else if ((opt == "/d" || opt == "-d") && i + 1 < argc) {
      a.data = argv[++i];
    } else if (opt == "/s" || opt == "-s") {
      a.recursive = true;
    } else if (opt == "/f" || opt == "-f") {
      // accepted for familiarity: nothing here asks for confirmation
    } else {
      return Usage();
    }
  }
  RegRoot root;
  std::string path;
  if (!SplitRoot(a.key, &root, &path)) return Usage();
  // Everything is checked before the store is opened (which creates it) or changed.
  if (a.verb != "query" && a.verb != "add" && a.verb != "delete") return Usage();
  RegValue v;
  if (a.verb == "add" && a.haveValue && !ParseData(a, &v)) {
    std::fprintf(stderr, "ERROR: invalid data '%s' for type %s\n", a.data.c_str(), a.type.c_str());
    return 2;
  }

  auto reg = platform::Registry::Default();
  if (reg->OpenError()) return Fail(reg->DatabasePath().c_str(), reg->OpenError());

  if (a.verb == "query") return Query(*reg, root, path, a.key, a);
  if (a.verb == "add") {
    if (std::uint32_t err = reg->CreateKeyPath(root, path)) return Fail("add", err);
    if (!a.haveValue) return 0;
    if (std::uint32_t err = reg->SetValue(root, path, a.valueName, v.type, v.data.data(), v.data.size()))
      return Fail("add", err);
    return 0;
  }
  if (a.verb == "delete") {
    std::uint32_t err = a.haveValue ? reg->DeleteValue(root, path, a.valueName) : reg->DeleteKey(root, path);
    return err ? Fail("delete", err) : 0;
  }
  return Usage();
}
