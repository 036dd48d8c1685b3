// The weekly software update as a scheduled task.
#pragma once
#include <string>

#include "agent/maintenance/InstallSoftwareUpdate.h"
#include "agent/scheduler/CScheduledTask.h"

class SoftwareUpdateTask : public CScheduledTask {
 public:
  SoftwareUpdateTask();
  // Runs the update; true whatever happened. *stop is set once the swap process runs.
  bool Execute(const std::string& ispName, bool* stop) override;

  CSoftwareUpdate& Update() { return update_; }

 private:
  CSoftwareUpdate update_;
};
