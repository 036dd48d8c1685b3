// The C interface of every resource library (quorlane_resource.h) over the
// tables of its language, plus the layout of menu 101, which every language
// shares: only the labels come from the language (Language::menuTexts).
#include <vector>

#include "ResourceTables.h"

namespace quorlane::resource {
namespace {

constexpr unsigned kTrayMenu = 101;

struct LayoutEntry {
  unsigned depth;
  QuorlaneMenuKind kind;
  unsigned id;  // command id; for a popup the key of its title in menuTexts
};

// Menu 101. Its first submenu is the tray context menu. The first
// item is the default item of a double click and carries the check bitmap.
// The tray deletes 32776 when it creates its window, 40002 and 32783 every
// time it shows the menu, and 32773, 40001 and 32785 depending on settings,
// so the groups are laid out to leave no two separators side by side after
// those deletions.
constexpr LayoutEntry kTrayMenuLayout[] = {
    {0, QUORLANE_MENU_POPUP, kTrayMenu},
    {1, QUORLANE_MENU_COMMAND, 32773},  // test now (text 1001 / 1002 at run time)
    {1, QUORLANE_MENU_COMMAND, 40001},  // results page
    {1, QUORLANE_MENU_COMMAND, 32785},  // registration page
    {1, QUORLANE_MENU_COMMAND, 32779},  // connection details
    {1, QUORLANE_MENU_SEPARATOR, 0},
    {1, QUORLANE_MENU_COMMAND, 32787},  // resume
    {1, QUORLANE_MENU_COMMAND, 32788},  // pause 5 minutes
    {1, QUORLANE_MENU_COMMAND, 32789},  // pause 30 minutes
    {1, QUORLANE_MENU_COMMAND, 32790},  // pause 120 minutes
    {1, QUORLANE_MENU_COMMAND, 32791},  // long pause (65535 minutes)
    {1, QUORLANE_MENU_SEPARATOR, 0},
    {1, QUORLANE_MENU_COMMAND, 40002},  // settings (deleted by the tray)
    {1, QUORLANE_MENU_COMMAND, 32783},  // check software version (deleted by the tray)
    {1, QUORLANE_MENU_COMMAND, 32776},  // deleted by the tray at creation
    {1, QUORLANE_MENU_COMMAND, 40004},  // install service
    {1, QUORLANE_MENU_COMMAND, 57664},  // about
    {1, QUORLANE_MENU_SEPARATOR, 0},
    {1, QUORLANE_MENU_COMMAND, 8},      // exit
};

const char16_t* Find(const Text* table, std::size_t count, unsigned id) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].id == id) return table[i].text;
  }
  return nullptr;
}

std::vector<QuorlaneMenuEntry> BuildTrayMenu() {
  std::vector<QuorlaneMenuEntry> entries;
  for (const LayoutEntry& e : kTrayMenuLayout) {
    const char16_t* text = u"";
    if (e.kind != QUORLANE_MENU_SEPARATOR) {
      const char16_t* label = Find(kLanguage.menuTexts, kLanguage.menuTextCount, e.id);
      if (label != nullptr) text = label;
    }
    const unsigned id = e.kind == QUORLANE_MENU_COMMAND ? e.id : 0;
    entries.push_back(QuorlaneMenuEntry{e.depth, static_cast<unsigned>(e.kind), id, text});
  }
  return entries;
}

}  // namespace
}  // namespace quorlane::resource

extern "C" {

QUORLANE_RESOURCE_API unsigned QuorlaneResourceAbiVersion(void) {
  return QUORLANE_RESOURCE_ABI_VERSION;
}

QUORLANE_RESOURCE_API const char16_t* QuorlaneResourceString(unsigned id) {
  using namespace quorlane::resource;
  return Find(kLanguage.texts, kLanguage.textCount, id);
}

QUORLANE_RESOURCE_API const QuorlaneMenuEntry* QuorlaneResourceMenu(unsigned id, size_t* count) {
  using namespace quorlane::resource;
  if (count != nullptr) *count = 0;
  if (id != kTrayMenu) return nullptr;
  static const std::vector<QuorlaneMenuEntry> trayMenu = BuildTrayMenu();
  if (count != nullptr) *count = trayMenu.size();
  return trayMenu.data();
}

QUORLANE_RESOURCE_API const QuorlaneResourceImage* QuorlaneResourceIcon(unsigned id, size_t* count) {
  if (count != nullptr) *count = 0;
  const QuorlaneResourceImage* first = nullptr;
  size_t n = 0;
  for (size_t i = 0; i < quorlane_resource_icon_count; ++i) {
    if (quorlane_resource_icons[i].id != id) continue;
    if (first == nullptr) first = &quorlane_resource_icons[i];
    ++n;
  }
  if (count != nullptr) *count = n;
  return first;
}

}  // extern "C"
