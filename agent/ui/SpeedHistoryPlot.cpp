#include "agent/ui/SpeedHistoryPlot.h"

#include <QPainter>
#include <algorithm>

namespace {
QString DayLabel(const std::string& day) {
  return QString::fromStdString(day.substr(6, 2) + "/" + day.substr(4, 2));
}
}  // namespace

SpeedHistoryPlot::SpeedHistoryPlot(QWidget* parent) : QWidget(parent) {
  setMinimumSize(420, 150);
  note_ = "Download speeds of the last 30 days";
}

void SpeedHistoryPlot::SetDays(std::vector<DaySpeed> days) {
  days_ = std::move(days);
  update();
}

void SpeedHistoryPlot::SetNote(const QString& note) {
  note_ = note;
  update();
}

void SpeedHistoryPlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  const long top = days_.empty() ? 1
                                 : std::max<long>(1, std::max_element(days_.begin(), days_.end(),
                                                                      [](const DaySpeed& a, const DaySpeed& b) {
                                                                        return a.kbps < b.kbps;
                                                                      })->kbps);
  const QString topLabel = QString::number(top / 1000.0, 'f', 1) + " Mb/s";
  // The axis moves right as far as the top label needs: a fast line has a long one.
  const int labelWidth = std::max(72, painter.fontMetrics().horizontalAdvance(topLabel) + 4);
  const QRect area = rect().adjusted(labelWidth + 4, 20, -10, -22);
  painter.setPen(Qt::black);
  painter.drawText(QRect(0, 0, width(), 18), Qt::AlignCenter, days_.empty() ? note_ : "Download speed, last 30 days");
  painter.setPen(QColor(0x90, 0x90, 0x90));
  painter.drawLine(area.bottomLeft(), area.bottomRight());
  painter.drawLine(area.bottomLeft(), area.topLeft());
  if (days_.empty()) return;

  painter.setPen(Qt::black);
  painter.drawText(QRect(0, area.top() - 6, labelWidth, 14), Qt::AlignRight | Qt::AlignVCenter, topLabel);
  painter.drawText(QRect(0, area.bottom() - 7, labelWidth, 14), Qt::AlignRight | Qt::AlignVCenter, "0");

  const int slotCount = 30;
  const double slotWidth = static_cast<double>(area.width()) / slotCount;
  // The newest day sits at the right edge; older days to its left.
  const int first = slotCount - static_cast<int>(days_.size());
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x1b, 0x8a, 0x3c));
  for (std::size_t i = 0; i < days_.size(); ++i) {
    const double height = static_cast<double>(days_[i].kbps) / top * area.height();
    const double x = area.left() + (first + static_cast<int>(i)) * slotWidth + 1;
    painter.drawRect(QRectF(x, area.bottom() - height, std::max(1.0, slotWidth - 2), height));
  }
  painter.setPen(Qt::black);
  // The first and the last day under their bars; one range label when they would collide.
  const int firstX = area.left() + static_cast<int>(first * slotWidth);
  if (area.right() - firstX < 140) {
    painter.drawText(QRect(area.right() - 140, area.bottom() + 3, 140, 16), Qt::AlignRight,
                     DayLabel(days_.front().day) + " - " + DayLabel(days_.back().day));
  } else {
    painter.drawText(QRect(firstX, area.bottom() + 3, 60, 16), Qt::AlignLeft, DayLabel(days_.front().day));
    painter.drawText(QRect(area.right() - 60, area.bottom() + 3, 60, 16), Qt::AlignRight, DayLabel(days_.back().day));
  }
}
