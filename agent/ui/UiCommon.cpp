/*
 * Resource texts, the white dialog background and opening pages for the tray's widgets. When the
 * desktop takes no page, OpenPage falls back to ShowLinkToCopy, whose box stays up after the call
 * has returned.
 */
#include "agent/ui/UiCommon.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

#include "agent/foundation/CResourceLibrary.h"

namespace {
constexpr unsigned kTextNoBrowser = 1237;
constexpr unsigned kTextCopyLink = 1238;
}  // namespace

QString ResourceText(unsigned id) { return ToQt(CResourceLibrary::LoadString(id)); }

void UseWhiteBackground(QWidget* widget) {
  QPalette white = widget->palette();
  white.setColor(QPalette::Window, Qt::white);
  widget->setPalette(white);
  // Without this a child widget does not paint its Window colour and the parent shows through.
  widget->setAutoFillBackground(true);
}

bool OpenPage(const QString& url) {
  if (QDesktopServices::openUrl(QUrl(url))) return true;
  ShowLinkToCopy(url);
  return false;
}

QWidget* ShowLinkToCopy(const QString& url) {
  auto* box = new QMessageBox(QMessageBox::Warning, ResourceText(kTextProductTitle),
                              ResourceText(kTextNoBrowser) + "\n\n" + url);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The link can be selected by hand, or copied whole with the button.
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPushButton* copy = box->addButton(ResourceText(kTextCopyLink), QMessageBox::ActionRole);
  box->addButton(QMessageBox::Ok);
  // An action button would close the box: the copy keeps it open.
  copy->disconnect();
  // The link is captured by value because the box outlives this call; with the box as context, the
  // connection ends when it is deleted.
  QObject::connect(copy, &QPushButton::clicked, box, [url] { QApplication::clipboard()->setText(url); });
  box->show();
  return box;
}
