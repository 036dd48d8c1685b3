#include "agent/app/TrayPluginLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/paths.h"
#include "platform/version_info.h"

namespace trayplugin {
namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

// The library stays loaded until the process ends: the toolkit does not
// support being unloaded, and its objects may outlive the interface.
const Library& TheLibrary() {
  static Library library;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string file = platform::paths::ProgramFolder() + kLibraryFile;
    // The library binds to the executable's own functions by name: one from
    // another build (an update that replaced only one of the two) is refused
    // rather than run against classes of another shape.
    platform::VersionNote own;
    platform::VersionNote theirs;
    if (platform::ReadVersionNote(platform::paths::ExecutablePath(), &own) &&
        platform::ReadVersionNote(file, &theirs) && own.fileVersion != theirs.fileVersion) {
      library.error = std::string(kLibraryFile) + " is version " + theirs.fileVersion + ", the agent " + own.fileVersion;
      return;
    }
    library.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
      const char* text = dlerror();
      library.error = text != nullptr ? text : "cannot load " + file;
    }
  });
  return library;
}

template <typename Fn>
Fn Entry(const char* name, std::string* why) {
  const Library& library = TheLibrary();
  if (library.handle == nullptr) {
    if (why) *why = library.error;
    return nullptr;
  }
  auto entry = reinterpret_cast<Fn>(dlsym(library.handle, name));
  if (entry == nullptr && why) *why = std::string(kLibraryFile) + " has no entry " + name;
  return entry;
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<CTrayInterface> CreateTrayInterface(int& argc, char** argv, std::string* why) {
  const auto create = Entry<CreateFn>(kCreateSymbol, why);
  if (create == nullptr) return nullptr;
  std::unique_ptr<CTrayInterface> ui(create(argc, argv));
  if (!ui && why) *why = "the widget toolkit did not start";
  return ui;
}

bool ShowOnDesktop(const std::u16string& caption, const std::u16string& text) {
  // Without a display there is nothing to show: the library is not loaded for nothing.
  if (!HaveDisplay()) return false;
  const auto show = Entry<ShowOnDesktopFn>(kShowOnDesktopSymbol, nullptr);
  return show != nullptr && show(caption, text);
}

}  // namespace trayplugin
