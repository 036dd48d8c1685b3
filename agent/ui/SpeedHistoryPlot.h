// A small bar plot of the daily download speeds of the last 30 days.
#pragma once
#include <QWidget>
#include <vector>

#include "agent/ui/TrayRequests.h"

class SpeedHistoryPlot : public QWidget {
 public:
  explicit SpeedHistoryPlot(QWidget* parent = nullptr);
  void SetDays(std::vector<DaySpeed> days);
  // Shown while there are no days to plot.
  void SetNote(const QString& note);
  const std::vector<DaySpeed>& Days() const { return days_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<DaySpeed> days_;
  QString note_;
};
