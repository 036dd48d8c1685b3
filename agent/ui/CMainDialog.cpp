/*
 * Turns a table of settings into check boxes and carries the choices to the service when OK is
 * pressed. The constructor reads the store and fills boxes_, and Choices reads the marks back for
 * both the message and the local copy. Only a saved answer closes the dialog; a failed send, a
 * refusal and a timeout go through Tell and leave it open.
 */
#include "agent/ui/UiCommon.h"
#include "agent/ui/CMainDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QVBoxLayout>

#include "agent/comms/ServiceMessages.h"
#include "agent/foundation/CConfigHandler.h"
#include "agent/foundation/CResourceLibrary.h"
#include "agent/foundation/RegistryKeys.h"
#include "agent/ui/TrayRequests.h"
#include "platform/clock.h"

namespace {

constexpr unsigned kTextSettingsNotSaved = 1051;

constexpr unsigned kTextTitle = 1239;

// The setting string serves as the key read from the store, the name sent to the service and the
// name Box looks up.
struct Preference {
  const char* setting;
  unsigned label;
};

constexpr Preference kPreferences[] = {
    {"ShowConnectedBubble", 1240},
    {"ShowNetDownBubble", 1241},
    {"ShowDynamicBubble", 1242},
    {"ShowTestBubble", 1243},
};

}  // namespace

CMainDialog::CMainDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(ResourceText(kTextTitle));
  UseWhiteBackground(this);
  Settings().Load(kAgentRootPath, kAgentSubkey);
  auto* layout = new QVBoxLayout(this);
  for (const Preference& preference : kPreferences) {
    auto* box = new QCheckBox(ResourceText(preference.label), this);
    bool on = false;
    // GetBool must succeed and yield true, so a setting that cannot be read shows as unchecked.
    box->setChecked(Settings().GetBool(preference.setting, &on) && on);
    layout->addWidget(box);
    boxes_.emplace_back(preference.setting, box);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &CMainDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

std::vector<std::pair<std::string, bool>> CMainDialog::Choices() const {
  std::vector<std::pair<std::string, bool>> choices;
  for (const auto& [setting, box] : boxes_) choices.emplace_back(setting, box->isChecked());
  return choices;
}

QCheckBox* CMainDialog::Box(const std::string& setting) const {
  for (const auto& [name, box] : boxes_) {
    if (name == setting) return box;
  }
  return nullptr;
}

void CMainDialog::accept() {
  CServiceRequest request({msg::kSettingsSaved, msg::kSettingsRefused});
  if (!request.Send(ComposeSetSettings(Choices()))) {
    Tell(CResourceLibrary::LoadString(kTextSettingsNotSaved));
    return;
  }
  // The answer comes on the channel's thread; the dialog stays responsive meanwhile.
  const std::uint64_t start = platform::MonotonicMs();
  std::u16string word, argument;
  // The wait ends with an answer or after 10000 ms; without either word, the last branch below
  // tells the user.
  while (!request.Answered(&word, &argument) && platform::MonotonicMs() - start < kAnswerWaitMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  if (word == msg::kSettingsSaved) {
    // The local copy follows only after the service has confirmed, so a refused or unanswered
    // request leaves it unchanged.
    for (const auto& [setting, on] : Choices()) Settings().SetBool(setting, on, false);
    problem_.clear();
    QDialog::accept();
  } else if (word == msg::kSettingsRefused) {
    Tell(CResourceLibrary::LoadString(kTextSettingsNotSaved) + u"\n" + argument);
  } else {
    Tell(CResourceLibrary::LoadString(kTextSettingsNotSaved));
  }
}

void CMainDialog::Tell(const std::u16string& problem) {
  // Stored before the box opens, and also when none is shown, so LastProblem works in both modes.
  problem_ = problem;
  if (interactive_) {
    QMessageBox::warning(this, ResourceText(kTextProductTitle),
                         ToQt(problem));
  }
}
