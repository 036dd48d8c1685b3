// The agent's side of the resource library: loads "Resource.so"
// (or a language variant) from the program folder with dlopen and hands out
// its numbered UTF-16 texts, menu 101 and icons as C++ values. The library's
// C interface is resource/include/quorlane_resource.h.
//
// One library per process. Everything returned is a copy, so it stays valid
// after Unload. All operations are thread-safe: the channel's delivery thread,
// the scheduler and the main thread may all load texts at once.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

class CResourceLibrary {
 public:
  // Texts longer than this are cut (at most 1024 characters).
  static constexpr std::size_t kMaxTextLength = 1024;
  // The tray menu and the tray icons.
  static constexpr unsigned kTrayMenu = 101;
  static constexpr unsigned kIconActive = 169;
  static constexpr unsigned kIconInactive = 174;

  struct MenuItem {
    enum class Kind { Command, Separator, Popup };
    Kind kind = Kind::Command;
    unsigned id = 0;              // command id; 0 for separators and popups
    std::u16string text;          // empty for separators
    std::vector<MenuItem> items;  // a popup's items
  };

  // A menu: its top-level items. For menu 101 items[0] is the popup whose
  // items are the tray context menu.
  struct Menu {
    std::vector<MenuItem> items;

    bool IsEmpty() const { return items.empty(); }
    // The first submenu (popup) at the top level; nullptr when there is none.
    const MenuItem* FirstSubmenu() const;
    MenuItem* FirstSubmenu();
    // The command item with that id, searched depth-first; nullptr when absent.
    const MenuItem* FindCommand(unsigned id) const;
    // Removes every command item with that id, at any depth; true when one was removed.
    bool RemoveCommand(unsigned id);
    // Every command id, depth-first in display order.
    std::vector<unsigned> CommandIds() const;
  };

  struct IconImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> png;  // a whole PNG file
  };

  // Opens the library at path (empty: DefaultPath()) and checks its interface.
  // On success it replaces the library loaded before, if any; on failure the
  // state is unchanged, false is returned and LastError() says why. A path
  // without "/" is taken relative to the current folder, never searched for.
  static bool Load(const std::string& path = std::string());
  static bool IsLoaded();
  static void Unload();
  // The path given to the last successful Load; empty when none is loaded.
  static std::string LoadedPath();
  // The reason of the last failed Load (dlerror text or interface mismatch).
  static std::string LastError();
  // The program folder of the running executable followed by "Resource.so".
  static std::string DefaultPath();

  // The numbered text, at most kMaxTextLength characters; empty when the
  // number is missing or no library is loaded.
  static std::u16string LoadString(unsigned id);
  // The menu; empty when missing or no library is loaded.
  static Menu LoadMenu(unsigned id);
  // Every image of the icon, smallest first; empty when missing.
  static std::vector<IconImage> LoadIconImages(unsigned id);
  // The PNG bytes of one image of the icon: the smallest image at least size
  // pixels wide, else the largest; size 0 asks for the largest. Empty when
  // the icon is missing or no library is loaded.
  static std::vector<unsigned char> LoadIcon(unsigned id, unsigned size = 0);
};
