// Small pieces every tray widget uses.
#pragma once
#include <QString>
#include <string>

class QWidget;

inline constexpr unsigned kTextProductTitle = 1006;

inline QString ToQt(const std::u16string& text) { return QString::fromStdU16String(text); }
// The numbered text of the resource library.
QString ResourceText(unsigned id);
// The tray's dialogs are white.
void UseWhiteBackground(QWidget* widget);
// Opens a page with the desktop's handler; when there is none (no web browser),
// tells the user in a message box that shows the link to copy. False then.
bool OpenPage(const QString& url);
// The message box of a page that could not be opened, not modal (for tests: it
// is returned; it deletes itself when closed).
QWidget* ShowLinkToCopy(const QString& url);
