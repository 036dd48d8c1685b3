/*
 * Collects the versions and identity once, while the dialog is being built, and shows them as
 * fixed labels. The two texts are also kept as members, so VersionLine and IdentityText return
 * what the labels were given. Nothing is refreshed while the dialog is open.
 */
#include "agent/ui/UiCommon.h"
#include "agent/ui/CAboutDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/CUpdater.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/ui/ResourceIcons.h"
#include "agent/ui/TrayRequests.h"
#include "platform/text.h"

namespace {
constexpr unsigned kTextIdentity = 1019;
constexpr unsigned kTextVersions = 1020;
constexpr const char* kLineGaugeFile = "libLineGauge.so";
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  // Has to come before the GetLong calls below, which read from these settings.
  Settings().Load(kAgentRootPath, kAgentSubkey);
  long agentId = 0;
  long profile = 0;
  // A setting that cannot be read is shown as 0 and does not keep the dialog from opening.
  if (!Settings().GetLong("AgentID", &agentId)) agentId = 0;
  if (!Settings().GetLong("Profile", &profile)) profile = 0;
  std::string agentVersion, gaugeVersion;
  Updater().GetFileVersion(&agentVersion, true);
  Updater().GetFileVersion(&gaugeVersion, true, kLineGaugeFile);
  // The order of the arguments matters: agent version first, then library version, as the text
  // resource has to expect them.
  versionLine_ = FormatText(CResourceLibrary::LoadString(kTextVersions),
                            {platform::Utf8ToUtf16(agentVersion), platform::Utf8ToUtf16(gaugeVersion)});
  // Agent id first, then profile.
  identity_ = FormatText(CResourceLibrary::LoadString(kTextIdentity),
                         {platform::Utf8ToUtf16(std::to_string(agentId)), platform::Utf8ToUtf16(std::to_string(profile))});

  setWindowTitle(ResourceText(kTextProductTitle));
  UseWhiteBackground(this);
  auto* picture = new QLabel(this);
  picture->setPixmap(ResourcePixmap(CResourceLibrary::kIconActive, 64));
  picture->setAlignment(Qt::AlignCenter);
  auto* version = new QLabel(ToQt(versionLine_), this);
  auto* identity = new QLabel(ToQt(identity_), this);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  // The widgets have the dialog as their parent, so Qt deletes them with it and no pointers need
  // to be kept.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(picture);
  layout->addWidget(version);
  layout->addWidget(identity);
  layout->addWidget(buttons);
}
