// quorlane-reg: query, add and delete values and keys of the agent's registry
// store, in the manner of the Windows reg command.
//
//   quorlane-reg query  <key> [/v <name>] [/s]
//   quorlane-reg add    <key> [/v <name> /t <type> /d <data>] [/f]
//   quorlane-reg delete <key> [/v <name>] [/f]
//
// <key> starts with HKLM\ or HKCU\ (HKEY_LOCAL_MACHINE\, HKEY_CURRENT_USER\).
// Types: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY (hex digits).
// Errors are worded as Linux tools word them, with what to do about them and
// the store's error number in brackets.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/version_info.h"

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

const char kUsage[] =
    "Usage: quorlane-reg query  <key> [/v <name>] [/s]\n"
    "       quorlane-reg add    <key> [/v <name> /t <type> /d <data>] [/f]\n"
    "       quorlane-reg delete <key> [/v <name>] [/f]\n"
    "       quorlane-reg --help | -h | /? | --version\n"
    "Query, add and delete keys and values of the Quorlane Agent's registry store.\n"
    "<key> begins with HKLM\\ or HKCU\\; types REG_SZ (default), REG_EXPAND_SZ, REG_DWORD,\n"
    "REG_QWORD (decimal or 0x hex), REG_BINARY (hex digits). /s lists subkeys too; /f is\n"
    "accepted and changes nothing. Options may also start with '-'.\n"
    "Anyone may query; add and delete need root. The store is made when the agent first runs.\n"
    "Exit status: 0 done, 1 the store refused or lacks what was asked, 2 bad command line.\n";

const char kTypes[] = "REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD or REG_BINARY";

// A bad command line: one line that names the fault, exit status 2.
int BadUsage(const std::string& what) {
  std::fprintf(stderr, "quorlane-reg: %s (quorlane-reg --help shows the usage)\n", what.c_str());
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

// The store's error numbers in the words of a Linux tool, with the fix.
int Fail(const std::string& what, std::uint32_t err) {
  const char* words = nullptr;
  switch (err) {
    case 5: words = "permission denied: run as root"; break;
    case 32:
    case 33: words = "the store is locked by another program: try again"; break;
    case 1450:
    case 8: words = "out of memory"; break;
    case 112: words = "no space left on device"; break;
    default: break;
  }
  if (words)
    std::fprintf(stderr, "quorlane-reg: %s: %s [error %u]\n", what.c_str(), words, err);
  else
    std::fprintf(stderr, "quorlane-reg: %s: %s [error %u]\n", what.c_str(), platform::SystemMessage(err).c_str(), err);
  return 1;
}

int NoSuchKey(const std::string& key) {
  std::fprintf(stderr, "quorlane-reg: no such key %s [error 2]\n", key.c_str());
  return 1;
}

int NoSuchValue(const std::string& name, const std::string& key) {
  std::fprintf(stderr, "quorlane-reg: no such value '%s' in %s [error 2]\n", name.c_str(), key.c_str());
  return 1;
}

int Query(platform::Registry& reg, RegRoot root, const std::string& path, const std::string& display, const Args& a) {
  if (a.haveValue) {
    RegValue v;
    if (std::uint32_t err = reg.QueryValue(root, path, a.valueName, &v)) {
      if (err != 2) return Fail("query " + display, err);
      return reg.KeyExists(root, path) == 0 ? NoSuchValue(a.valueName, display) : NoSuchKey(display);
    }
    std::printf("%s\n    %s    %s    %s\n", display.c_str(), a.valueName.c_str(), TypeName(v.type), ValueText(v).c_str());
    return 0;
  }
  std::vector<std::string> names;
  if (std::uint32_t err = reg.EnumValueNames(root, path, &names))
    return err == 2 ? NoSuchKey(display) : Fail("query " + display, err);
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?" || arg == "-?") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("quorlane-reg %s\n", platform::OwnVersion().c_str());
      return 0;
    }
  }
  if (argc < 2) return BadUsage("a verb is missing: query, add or delete");
  Args a;
  a.verb = platform::ToLowerAscii(argv[1]);
  if (a.verb != "query" && a.verb != "add" && a.verb != "delete")
    return BadUsage("unknown verb '" + std::string(argv[1]) + "': use query, add or delete");
  if (argc < 3) return BadUsage("a key is missing after " + a.verb + ", such as HKLM\\Software\\Coravel\\Quorlane");
  a.key = argv[2];
  bool haveType = false, haveData = false;
  for (int i = 3; i < argc; ++i) {
    std::string opt = platform::ToLowerAscii(argv[i]);
    const bool takesValue = opt == "/v" || opt == "-v" || opt == "/t" || opt == "-t" || opt == "/d" || opt == "-d";
    if (takesValue && i + 1 >= argc) return BadUsage(std::string(argv[i]) + " needs a value");
    if (opt == "/v" || opt == "-v") {
      a.valueName = argv[++i];
      a.haveValue = true;
    } else if (opt == "/t" || opt == "-t") {
      a.type = platform::ToUpperAscii(argv[++i]);
      haveType = true;
    } else if (opt == "/d" || opt == "-d") {
      a.data = argv[++i];
      haveData = true;
    } else if (opt == "/s" || opt == "-s") {
      a.recursive = true;
    } else if (opt == "/f" || opt == "-f") {
      // accepted for familiarity: nothing here asks for confirmation
    } else {
      return BadUsage("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  RegRoot root;
  std::string path;
  if (!SplitRoot(a.key, &root, &path))
    return BadUsage("the key '" + a.key + "' must begin with HKLM\\ or HKCU\\");
  // Everything is checked before the store is opened (which creates it) or changed.
  if (a.type != "REG_SZ" && a.type != "REG_EXPAND_SZ" && a.type != "REG_DWORD" && a.type != "REG_QWORD" &&
      a.type != "REG_BINARY")
    return BadUsage("invalid type '" + a.type + "': use " + kTypes);
  if (a.verb != "add" && (haveType || haveData)) return BadUsage("/t and /d go only with add");
  if (a.verb == "delete" && !a.haveValue && path.empty()) return BadUsage("the root key " + a.key + " cannot be deleted");
  if (a.verb == "add" && (haveType || haveData) && !a.haveValue) return BadUsage("/t and /d need /v <name>");
  RegValue v;
  if (a.verb == "add" && a.haveValue && !ParseData(a, &v))
    return BadUsage("invalid data '" + a.data + "' for type " + a.type);

  const std::string store = platform::paths::RegistryDatabase();
  const bool storeExists = platform::paths::FileExists(store) ||
                           platform::paths::FileExists(platform::Registry::ViewPathFor(store));
  if (!storeExists && a.verb != "add") {
    std::fprintf(stderr, "quorlane-reg: %s: the store does not exist yet: it is made when the agent first runs\n",
                 store.c_str());
    return 1;
  }
  const bool writes = a.verb != "query";
  if (writes && geteuid() != 0) return Fail(a.verb + " " + a.key, 5);

  auto reg = platform::Registry::Default();
  if (reg->OpenError()) return Fail(reg->DatabasePath(), reg->OpenError());
  if (writes && reg->ReadsPublishedCopy()) return Fail(a.verb + " " + a.key, 5);

  if (a.verb == "query") return Query(*reg, root, path, a.key, a);
  if (a.verb == "add") {
    if (std::uint32_t err = reg->CreateKeyPath(root, path)) return Fail("add " + a.key, err);
    if (!a.haveValue) return 0;
    if (std::uint32_t err = reg->SetValue(root, path, a.valueName, v.type, v.data.data(), v.data.size()))
      return Fail("add " + a.key, err);
    return 0;
  }
  if (a.haveValue) {
    const std::uint32_t err = reg->DeleteValue(root, path, a.valueName);
    if (err == 2) return reg->KeyExists(root, path) == 0 ? NoSuchValue(a.valueName, a.key) : NoSuchKey(a.key);
    return err ? Fail("delete " + a.key, err) : 0;
  }
  const std::uint32_t err = reg->DeleteKey(root, path);
  if (err == 2) return NoSuchKey(a.key);
  if (err == 5 && reg->KeyExists(root, path) == 0) {
    std::fprintf(stderr, "quorlane-reg: delete %s: the key has subkeys: delete them first [error 5]\n", a.key.c_str());
    return 1;
  }
  return err ? Fail("delete " + a.key, err) : 0;
}
