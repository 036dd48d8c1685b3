/*
 * Hands each scheduled run to the update object and raises the caller's stop flag on request,
 * never clearing it.
 */
#include "agent/maintenance/SoftwareUpdateTask.h"

SoftwareUpdateTask::SoftwareUpdateTask() : CScheduledTask("SoftwareUpdate", "Task.SoftwareUpdate") {
  SetName("SoftwareUpdate");
}

bool SoftwareUpdateTask::Execute(const std::string&, bool* stop) {
  bool stopFlag = false;
  update_.InstallSoftwareUpdate(&stopFlag);
  if (stop && stopFlag) *stop = true;
  return true;
}
