// Loads the tray's interface library from the program folder, once per
// process and only in the roles that show something on the desktop: the
// service role never maps the widget toolkit.
#pragma once
#include <memory>
#include <string>

#include "agent/ui/TrayPlugin.h"

namespace trayplugin {

// The tray's interface; null with `why` set when the library or the toolkit
// cannot be loaded. argc and argv must outlive it.
std::unique_ptr<CTrayInterface> CreateTrayInterface(int& argc, char** argv, std::string* why);
// A message box on the user's desktop; false when there is no display or no library.
bool ShowOnDesktop(const std::u16string& caption, const std::u16string& text);

}  // namespace trayplugin
