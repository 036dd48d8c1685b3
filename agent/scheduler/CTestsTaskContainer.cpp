/*
 * Keeps the list of test sets in step with the configuration. Each load walks the numbered
 * sections, builds missing sets through the module factory and lends them to the scheduler, while
 * tasks_ keeps ownership. Set n sits at index n - 1, so entries must never be erased or reordered.
 */
#include "agent/scheduler/CTestsTaskContainer.h"

#include "agent/foundation/CUpdater.h"
#include "agent/measure/CDNSTestModule.h"
#include "agent/measure/CHTTPTestModule.h"
#include "agent/measure/CLineSpeedTestModule.h"
#include "agent/measure/CPingTestModule.h"
#include "agent/measure/CTraceRouteModule.h"
#include "agent/scheduler/CScheduler.h"

CTestsTaskContainer::CTestsTaskContainer(CScheduler* scheduler, CUpdater* updater, ModuleFactory factory)
    : scheduler_(scheduler), updater_(updater), factory_(factory ? std::move(factory) : ModuleFactory(RealModules)) {
  // Comes last because registering loads the sets at once, which needs the scheduler and factory
  // stored above.
  Config().AddConsumer(this);
}

CTestsTaskContainer::~CTestsTaskContainer() { Config().RemoveConsumer(this); }

CUpdater& CTestsTaskContainer::Config() const { return updater_ ? *updater_ : Updater(); }

CTestsTask::Modules CTestsTaskContainer::RealModules() {
  CTestsTask::Modules modules;
  modules[0] = std::make_unique<CHTTPTestModule>();
  modules[1] = std::make_unique<CDNSTestModule>();
  modules[2] = std::make_unique<CPingTestModule>();
  modules[3] = std::make_unique<CTraceRouteModule>();
  modules[4] = std::make_unique<CLineSpeedTestModule>();
  return modules;
}

void CTestsTaskContainer::CancelRunning() {
  for (const auto& task : tasks_) task->Framework().OnServiceCommand(u"CANCEL_TEST", u"");
}

void CTestsTaskContainer::OnConfigLoaded() {
  for (int n = 1; n <= kMaxSets; ++n) {
    const std::string section = "Task.ExecuteTests." + std::to_string(n);
    const bool listed = !Config().GetString(section.c_str(), "ResultsUrl").empty();
    if (listed) {
      // With two sets present, a listed third is created, while a listed second keeps its existing
      // object and is not added to the scheduler again.
      if (static_cast<int>(tasks_.size()) < n) {
        tasks_.push_back(std::make_unique<CTestsTask>(n, factory_()));
        CTestsTask* task = tasks_.back().get();
        if (updater_) task->SetConfigSource(updater_);
        scheduler_->AddTask(task);
      }
    } else {
      // Numbered without gaps: a set after a missing one is not created.
      if (static_cast<int>(tasks_.size()) < n) return;
      tasks_[static_cast<std::size_t>(n) - 1]->Disable();
    }
  }
}
