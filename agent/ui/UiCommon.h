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
