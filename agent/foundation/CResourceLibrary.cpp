/*
 * Opens a shared library of texts, menus and icons at run time and hands out copies of what it
 * holds. One process-wide state keeps the open handle together with the functions found in it,
 * behind a reader-writer lock. Lookups hold the lock shared through both the library call and the
 * copying, while loading and unloading swap the state under the exclusive lock and close the old
 * handle afterwards. Results therefore stay usable after the library is gone, and a lookup with
 * nothing loaded gives an empty result.
 */
#include "agent/foundation/CResourceLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "resource/include/quorlane_resource.h"

namespace {

using AbiVersionFn = unsigned (*)();
using StringFn = const char16_t* (*)(unsigned);
using MenuFn = const QuorlaneMenuEntry* (*)(unsigned, size_t*);
using IconFn = const QuorlaneResourceImage* (*)(unsigned, size_t*);

// A plain record without a destructor: copying it takes no further reference on the handle, so
// whoever displaces or rejects one must call dlclose itself. The three function pointers are
// either all set or all null, because Open refuses a library lacking one of them.
struct Library {
  void* handle = nullptr;
  std::string path;
  StringFn string = nullptr;
  MenuFn menu = nullptr;
  IconFn icon = nullptr;
};

struct State {
  std::shared_mutex mutex;  // guards everything below
  Library library;
  std::string lastError;
};

State& TheState() {
  static State* state = new State;  // never destroyed: usable until the process ends
  return *state;
}

// Opens and checks a library; on failure closes it and returns the reason.
bool Open(const std::string& path, Library* out, std::string* error) {
  // dlopen searches the system's library directories for a name without a slash; "./" makes
  // "Resource.so" mean the file in the working directory.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // Clears an older error, so the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded afterwards.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "dlopen failed: " + file;
    return false;
  }
  auto version = reinterpret_cast<AbiVersionFn>(dlsym(handle, "QuorlaneResourceAbiVersion"));
  Library lib;
  lib.handle = handle;
  lib.path = path;
  lib.string = reinterpret_cast<StringFn>(dlsym(handle, "QuorlaneResourceString"));
  lib.menu = reinterpret_cast<MenuFn>(dlsym(handle, "QuorlaneResourceMenu"));
  lib.icon = reinterpret_cast<IconFn>(dlsym(handle, "QuorlaneResourceIcon"));
  if (version == nullptr || lib.string == nullptr || lib.menu == nullptr || lib.icon == nullptr) {
    *error = file + " is not a Quorlane resource library";
  } else if (version() != QUORLANE_RESOURCE_ABI_VERSION) {
    *error = file + " has resource interface version " + std::to_string(version()) + ", expected " +
             std::to_string(QUORLANE_RESOURCE_ABI_VERSION);
  } else {
    *out = lib;
    return true;
  }
  dlclose(handle);
  return false;
}

// Rebuilds a tree from a flat list in which a popup's children follow it one depth lower. The
// recursion shares one index, so each level resumes where the deeper one stopped. Depths 0
// (popup), 1, 1, 0 give a popup holding two items, then a second top-level item: the last entry's
// depth 0 ends the inner loop unconsumed.
void AppendItems(const QuorlaneMenuEntry* entries, size_t count, size_t* index, unsigned depth,
                 std::vector<CResourceLibrary::MenuItem>* items) {
  while (*index < count && entries[*index].depth >= depth) {
    const QuorlaneMenuEntry& e = entries[*index];
    if (e.depth > depth) {  // an item without its popup: skip what cannot be placed
      ++*index;
      continue;
    }
    CResourceLibrary::MenuItem item;
    item.id = e.id;
    item.text = e.text != nullptr ? e.text : u"";
    // Step past the entry before the switch, so that a popup's recursion starts at its first
    // child.
    ++*index;
    switch (e.kind) {
      case QUORLANE_MENU_SEPARATOR:
        item.kind = CResourceLibrary::MenuItem::Kind::Separator;
        item.id = 0;
        item.text.clear();
        break;
      case QUORLANE_MENU_POPUP:
        item.kind = CResourceLibrary::MenuItem::Kind::Popup;
        item.id = 0;
        AppendItems(entries, count, index, depth + 1, &item.items);
        break;
      default:
        item.kind = CResourceLibrary::MenuItem::Kind::Command;
        break;
    }
    items->push_back(std::move(item));
  }
}

// Depth-first in menu order, so the first of several commands with one id wins. The pointer leads
// into the menu's own vectors and is void once they change or the menu is destroyed.
const CResourceLibrary::MenuItem* FindIn(const std::vector<CResourceLibrary::MenuItem>& items, unsigned id) {
  for (const auto& item : items) {
    if (item.kind == CResourceLibrary::MenuItem::Kind::Command && item.id == id) return &item;
    if (const auto* found = FindIn(item.items, id)) return found;
  }
  return nullptr;
}

// Removes every command with the id at all depths; a popup emptied this way stays in the menu.
bool RemoveIn(std::vector<CResourceLibrary::MenuItem>* items, unsigned id) {
  bool removed = false;
  for (auto it = items->begin(); it != items->end();) {
    if (it->kind == CResourceLibrary::MenuItem::Kind::Command && it->id == id) {
      it = items->erase(it);
      removed = true;
    } else {
      // The recursive call stands first: with the operands swapped, an earlier removal would
      // short-circuit it and leave matches in later popups.
      removed = RemoveIn(&it->items, id) || removed;
      ++it;
    }
  }
  return removed;
}

void CollectIds(const std::vector<CResourceLibrary::MenuItem>& items, std::vector<unsigned>* ids) {
  for (const auto& item : items) {
    if (item.kind == CResourceLibrary::MenuItem::Kind::Command) ids->push_back(item.id);
    CollectIds(item.items, ids);
  }
}

}  // namespace

const CResourceLibrary::MenuItem* CResourceLibrary::Menu::FirstSubmenu() const {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Popup) return &item;
  }
  return nullptr;
}

CResourceLibrary::MenuItem* CResourceLibrary::Menu::FirstSubmenu() {
  return const_cast<MenuItem*>(static_cast<const Menu*>(this)->FirstSubmenu());
}

const CResourceLibrary::MenuItem* CResourceLibrary::Menu::FindCommand(unsigned id) const {
  return FindIn(items, id);
}

bool CResourceLibrary::Menu::RemoveCommand(unsigned id) {
  return RemoveIn(&items, id);
}

std::vector<unsigned> CResourceLibrary::Menu::CommandIds() const {
  std::vector<unsigned> ids;
  CollectIds(items, &ids);
  return ids;
}

// A failed load keeps the library already in use and changes only the error text.
bool CResourceLibrary::Load(const std::string& path) {
  const std::string chosen = path.empty() ? DefaultPath() : path;
  State& state = TheState();
  Library lib;
  std::string error;
  // Opened before the lock is taken, so lookups go on with the old library during the slow part.
  const bool ok = !chosen.empty() && Open(chosen, &lib, &error);
  if (chosen.empty()) error = "the program folder is not known";
  void* old = nullptr;
  {
    std::unique_lock lock(state.mutex);
    if (!ok) {
      state.lastError = error;
      return false;
    }
    // Holding the exclusive lock means no lookup is still inside the old library, and later ones
    // see the new pointers; that makes closing the old handle after the block possible.
    old = state.library.handle;
    state.library = lib;
    state.lastError.clear();
  }
  // Loading the same file again gives the same handle with a second
  // reference: closing the old one leaves the new one open.
  if (old != nullptr) dlclose(old);
  return true;
}

bool CResourceLibrary::IsLoaded() {
  State& state = TheState();
  std::shared_lock lock(state.mutex);
  return state.library.handle != nullptr;
}

void CResourceLibrary::Unload() {
  State& state = TheState();
  void* handle = nullptr;
  {
    std::unique_lock lock(state.mutex);
    handle = state.library.handle;
    // Clears the function pointers along with the handle, so later lookups return empty instead of
    // calling unmapped code.
    state.library = Library();
  }
  if (handle != nullptr) dlclose(handle);
}

std::string CResourceLibrary::LoadedPath() {
  State& state = TheState();
  std::shared_lock lock(state.mutex);
  return state.library.path;
}

std::string CResourceLibrary::LastError() {
  State& state = TheState();
  std::shared_lock lock(state.mutex);
  return state.lastError;
}

std::string CResourceLibrary::DefaultPath() {
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink cuts silently and adds no terminator, so a completely filled buffer counts as a
  // possibly truncated path.
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return std::string();
  exe.resize(static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  return exe.substr(0, slash + 1) + "Resource.so";
}

std::u16string CResourceLibrary::LoadString(unsigned id) {
  State& state = TheState();
  std::shared_lock lock(state.mutex);
  if (state.library.string == nullptr) return std::u16string();
  const char16_t* text = state.library.string(id);
  if (text == nullptr) return std::u16string();
  size_t length = 0;
  while (length < kMaxTextLength && text[length] != 0) ++length;
  // Never end on the first half of a surrogate pair.
  if (length == kMaxTextLength && text[length] != 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
    --length;
  }
  return std::u16string(text, length);
}

CResourceLibrary::Menu CResourceLibrary::LoadMenu(unsigned id) {
  State& state = TheState();
  std::shared_lock lock(state.mutex);
  Menu menu;
  if (state.library.menu == nullptr) return menu;
  size_t count = 0;
  const QuorlaneMenuEntry* entries = state.library.menu(id, &count);
  if (entries == nullptr) return menu;
  size_t index = 0;
  AppendItems(entries, count, &index, 0, &menu.items);
  return menu;
}

std::vector<CResourceLibrary::IconImage> CResourceLibrary::LoadIconImages(unsigned id) {
  State& state = TheState();
  std::shared_lock lock(state.mutex);
  std::vector<IconImage> images;
  if (state.library.icon == nullptr) return images;
  size_t count = 0;
  const QuorlaneResourceImage* first = state.library.icon(id, &count);
  if (first == nullptr) return images;
  for (size_t i = 0; i < count; ++i) {
    const QuorlaneResourceImage& image = first[i];
    if (image.data == nullptr || image.size == 0) continue;
    images.push_back(IconImage{image.width, image.height,
                               std::vector<unsigned char>(image.data, image.data + image.size)});
  }
  return images;
}

// Picks the narrowest image at least as wide as asked, else the widest. With widths 16, 32 and 48,
// size 20 gives 32, while 64 and 0 both give 48. Between equal widths the earlier image wins.
std::vector<unsigned char> CResourceLibrary::LoadIcon(unsigned id, unsigned size) {
  std::vector<IconImage> images = LoadIconImages(id);
  if (images.empty()) return {};
  const IconImage* best = nullptr;
  for (const IconImage& image : images) {
    if (size != 0 && image.width >= size && (best == nullptr || image.width < best->width)) best = &image;
  }
  if (best == nullptr) {  // size 0, or nothing large enough: the largest
    for (const IconImage& image : images) {
      if (best == nullptr || image.width > best->width) best = &image;
    }
  }
  return best->png;
}
