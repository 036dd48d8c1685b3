#include "agent/ui/UiCommon.h"

#include <QPalette>
#include <QWidget>

#include "agent/foundation/CResourceLibrary.h"

QString ResourceText(unsigned id) { return ToQt(CResourceLibrary::LoadString(id)); }

void UseWhiteBackground(QWidget* widget) {
  QPalette white = widget->palette();
  white.setColor(QPalette::Window, Qt::white);
  widget->setPalette(white);
  widget->setAutoFillBackground(true);
}
