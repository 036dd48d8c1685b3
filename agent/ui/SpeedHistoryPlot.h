// A bar plot of the daily median download speeds of the last 30 days: one
// slot per calendar day, each day at its own place (a day without a test is an
// empty slot), a y axis with round ticks in Mbit/s, dates along the x axis in
// the locale's short format, and a scale that one very fast day cannot flatten:
// above a high percentile of the days the bars are clipped and carry their value.
#pragma once
#include <QDate>
#include <QWidget>
#include <array>
#include <vector>

#include "agent/ui/TrayRequests.h"

class SpeedHistoryPlot : public QWidget {
 public:
  static constexpr int kSlots = 30;

  struct Scale {
    double stepMbps = 1;
    std::vector<double> ticksMbps;  // 0 first, the top of the axis last; 3 to 5 of them
  };

  explicit SpeedHistoryPlot(QWidget* parent = nullptr);
  // The service's days (UTC days, like its history), placed by date in the 30
  // days that end on `lastDay`; by default the UTC day of now.
  void SetDays(std::vector<DaySpeed> days, QDate lastDay = {});
  // Shown while there are no days to plot.
  void SetNote(const QString& note);
  const std::vector<DaySpeed>& Days() const { return days_; }

  // The layout as drawn. Slot 0 is the oldest day, kSlots - 1 the last day.
  QDate SlotDay(int slot) const { return lastDay_.addDays(slot - (kSlots - 1)); }
  // The day's median in kbit/s, or -1 for a day without a test.
  long SlotKbps(int slot) const { return slots_[static_cast<std::size_t>(slot)]; }
  // True when the slot's bar reaches above the axis and is drawn cut, with its value.
  bool Clipped(int slot) const;
  const Scale& YScale() const { return scale_; }
  // The slots with a date under them, oldest first; the last day always has one.
  std::vector<int> LabelledSlots() const;
  QString DayLabel(int slot) const;

  // Round ticks from 0 to at least `topMbps`.
  static Scale ScaleFor(double topMbps);
  // The top the axis must reach: the fastest day, unless it lies far above the
  // others; then a high percentile of the days, so the rest stay readable.
  static double ReachMbps(std::vector<long> kbps);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect PlotArea() const;
  int LabelEvery() const;

  std::vector<DaySpeed> days_;
  QDate lastDay_;
  std::array<long, kSlots> slots_{};
  Scale scale_;
  QString note_;
};
