// The about dialog: the agent's and the line speed library's versions, the
// agent id and the profile.
#pragma once
#include <QDialog>
#include <string>

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  std::u16string VersionLine() const { return versionLine_; }
  std::u16string IdentityText() const { return identity_; }

 private:
  std::u16string versionLine_;
  std::u16string identity_;
};
