/*
 * Places daily speeds in calendar slots, chooses a rounded scale for them and paints bars, ticks
 * and dates. SetDays fills slots_ and derives scale_ from it; Clipped, the layout methods and
 * paintEvent read both, so the two have to change together. The scale takes two steps: ReachMbps
 * decides how high the axis must go, and ScaleFor turns that into ticks. Painting asks the same
 * public layout methods as outside callers, so both see the same dates and cut bars.
 */
#include "agent/ui/SpeedHistoryPlot.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "agent/ui/ShownFigures.h"
#include "agent/ui/UiCommon.h"

namespace {

constexpr unsigned kTextTitle = 1225;
constexpr unsigned kTextAxisUnit = 1226;
constexpr unsigned kTextNoHistory = 1228;

// A clipped bar's day lies at least this far above the reference day.
constexpr double kOutlierFactor = 2.0;
// The axis then reaches this far above the reference, so its bar is not at the very top.
constexpr double kHeadroom = 1.2;
constexpr double kPercentile = 0.9;
// Fewer days than this say too little of what is usual to call one an outlier.
constexpr std::size_t kFewestToClip = 4;

const QColor kBar(0x1b, 0x8a, 0x3c);
const QColor kClippedBar(0x0e, 0x5c, 0x26);
const QColor kGrid(0xe0, 0xe0, 0xe0);
const QColor kAxis(0x90, 0x90, 0x90);

// Fewest decimals that write the step exactly (2.5 needs one, 0.25 two).
int Decimals(double step) {
  // The tolerance lets a product count as whole despite floating point error. A step that is still
  // not whole at three decimals gets four.
  for (int d = 0; d < 4; ++d) {
    const double scaled = step * std::pow(10.0, d);
    if (std::fabs(scaled - std::round(scaled)) < 1e-6) return d;
  }
  return 4;
}

}  // namespace

SpeedHistoryPlot::SpeedHistoryPlot(QWidget* parent) : QWidget(parent) {
  setMinimumSize(440, 190);
  // -1 marks a day without a test, because 0 is a valid speed and the array starts out filled with
  // zeros.
  slots_.fill(-1);
  lastDay_ = QDateTime::currentDateTimeUtc().date();
  // The scale needs ticks even without data, since Clipped, PlotArea and paintEvent read the last
  // one unconditionally.
  scale_ = ScaleFor(0);
  note_ = ResourceText(kTextNoHistory);
}

void SpeedHistoryPlot::SetDays(std::vector<DaySpeed> days, QDate lastDay) {
  // Kept whole for Days(), including entries that find no slot below.
  days_ = std::move(days);
  lastDay_ = lastDay.isValid() ? lastDay : QDateTime::currentDateTimeUtc().date();
  slots_.fill(-1);
  std::vector<long> placed;
  for (const DaySpeed& day : days_) {
    const QDate date = QDate::fromString(QString::fromStdString(day.day), "yyyyMMdd");
    if (!date.isValid()) continue;
    // If the last day is 30 June, it has back 0 and takes slot 29, 1 June has back 29 and takes
    // slot 0, and 31 May is dropped.
    const qint64 back = date.daysTo(lastDay_);
    if (back < 0 || back >= kSlots) continue;  // outside the window
    // When a date occurs twice, the later entry in the list wins.
    slots_[static_cast<std::size_t>(kSlots - 1 - back)] = day.kbps;
  }
  // Collected from the slots, not from the input, so days outside the window and overwritten
  // duplicates cannot stretch the axis.
  for (long kbps : slots_) {
    if (kbps >= 0) placed.push_back(kbps);
  }
  scale_ = ScaleFor(ReachMbps(placed));
  update();
}

void SpeedHistoryPlot::SetNote(const QString& note) {
  note_ = note;
  update();
}

bool SpeedHistoryPlot::Clipped(int slot) const {
  // Compared with the last tick, not with the reach: a reach of 120 gives an axis to 150, so a day
  // at 140 is drawn whole.
  return SlotKbps(slot) >= 0 && SlotKbps(slot) / 1000.0 > scale_.ticksMbps.back();
}

double SpeedHistoryPlot::ReachMbps(std::vector<long> kbps) {
  if (kbps.empty()) return 0;
  std::sort(kbps.begin(), kbps.end());
  const double fastest = kbps.back() / 1000.0;
  if (kbps.size() < kFewestToClip) return fastest;
  // Nearest rank, and never the fastest day itself: one outlier cannot be its own reference.
  const std::size_t rank = std::min(static_cast<std::size_t>(std::ceil(kPercentile * kbps.size())), kbps.size() - 1);
  // Ranks count from 1. With 25 days, 22.5 rounds up to rank 23; with 5 days, 4.5 rounds up to 5
  // and the cap makes it 4.
  const double reference = kbps[rank - 1] / 1000.0;
  // With a reference of 100 Mbit/s, a fastest day of 250 gives a reach of 120, while 180 is within
  // twice the reference and stays 180. A reference of 0 is excluded, as it would give an axis of
  // no height.
  if (reference > 0 && fastest > kOutlierFactor * reference) return reference * kHeadroom;
  return fastest;
}

SpeedHistoryPlot::Scale SpeedHistoryPlot::ScaleFor(double topMbps) {
  // Written as a negation so that NaN falls back to 1 as well; the logarithm below needs a
  // positive number.
  if (!(topMbps > 0)) topMbps = 1;
  Scale scale;
  // Round steps 1, 2, 2.5 and 5 times a power of ten; the smallest that needs at most four intervals.
  const double power = std::pow(10.0, std::floor(std::log10(topMbps)) - 1);
  int intervals = 0;
  // For 94 Mbit/s the search starts at step 1 and goes on until 10 needs 10 intervals, 20 needs 5
  // and 25 needs 4. The ticks are then 0, 25, 50, 75 and 100.
  for (double magnitude = power;; magnitude *= 10) {
    bool found = false;
    for (double factor : {1.0, 2.0, 2.5, 5.0}) {
      const double step = factor * magnitude;
      // The small subtraction keeps an exact fit from gaining an interval when the division lands
      // just above a whole number.
      intervals = static_cast<int>(std::ceil(topMbps / step - 1e-9));
      if (intervals <= 4) {
        scale.stepMbps = step;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  intervals = std::max(intervals, 2);
  for (int i = 0; i <= intervals; ++i) scale.ticksMbps.push_back(i * scale.stepMbps);
  return scale;
}

// The left margin fits the wider of the top tick's label and the unit. Two text lines stay free
// above for title and unit, and one below for the dates.
QRect SpeedHistoryPlot::PlotArea() const {
  const QFontMetrics metrics(font());
  const QLocale locale;
  const QString widest = locale.toString(scale_.ticksMbps.back(), 'f', Decimals(scale_.stepMbps));
  const int labelWidth = std::max(metrics.horizontalAdvance(widest), metrics.horizontalAdvance(ResourceText(kTextAxisUnit))) + 8;
  const int line = metrics.height();
  return rect().adjusted(labelWidth + 4, 2 * line + 8, -12, -(line + 8));
}

// Takes the smallest spacing at which the widest date plus 10 pixels fits. With slots of 12 pixels
// and dates of 40, three slots give 36 and five give 60, so every fifth day is dated.
int SpeedHistoryPlot::LabelEvery() const {
  const QFontMetrics metrics(font());
  const double slotWidth = static_cast<double>(PlotArea().width()) / kSlots;
  int widest = 0;
  for (int slot = 0; slot < kSlots; ++slot) widest = std::max(widest, metrics.horizontalAdvance(DayLabel(slot)));
  for (int every : {1, 2, 3, 5, 7, 10, 15}) {
    if (every * slotWidth >= widest + 10) return every;
  }
  // Too narrow even for 15: a spacing of 29 dates just the first and the last slot.
  return 29;
}

std::vector<int> SpeedHistoryPlot::LabelledSlots() const {
  const int every = LabelEvery();
  std::vector<int> dated;
  // Counting back from the newest slot keeps its date at any spacing: 7 gives slots 1, 8, 15, 22
  // and 29.
  for (int slot = kSlots - 1; slot >= 0; slot -= every) dated.insert(dated.begin(), slot);
  return dated;
}

QString SpeedHistoryPlot::DayLabel(int slot) const { return shown::ShortDay(SlotDay(slot)); }

void SpeedHistoryPlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  const QFontMetrics metrics = painter.fontMetrics();
  const int line = metrics.height();
  const QRect area = PlotArea();
  // Without a test in the window the note replaces the title, and painting stops after the empty
  // axes.
  const bool any = std::any_of(slots_.begin(), slots_.end(), [](long kbps) { return kbps >= 0; });

  painter.setPen(Qt::black);
  QFont bold = painter.font();
  bold.setBold(true);
  painter.setFont(bold);
  painter.drawText(QRect(0, 0, width(), line + 4), Qt::AlignCenter, any ? ResourceText(kTextTitle) : note_);
  // Back to the normal font, which the metrics and the plot area were measured with.
  painter.setFont(font());

  // The y axis: its unit over the labels, a grid line at each tick.
  const double top = scale_.ticksMbps.back();
  const int decimals = Decimals(scale_.stepMbps);
  const QLocale locale;
  painter.drawText(QRect(0, area.top() - line - 6, area.left() - 6, line), Qt::AlignRight | Qt::AlignVCenter,
                   ResourceText(kTextAxisUnit));
  for (double tick : scale_.ticksMbps) {
    // y grows downwards, so ticks are measured up from the bottom edge: 50 of 100 in an area 200
    // high lies 100 above it.
    const int y = area.bottom() - static_cast<int>(std::lround(tick / top * area.height()));
    painter.setPen(tick > 0 ? kGrid : kAxis);
    painter.drawLine(area.left(), y, area.right(), y);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, y - line / 2, area.left() - 6, line), Qt::AlignRight | Qt::AlignVCenter,
                     locale.toString(tick, 'f', decimals));
  }
  painter.setPen(kAxis);
  painter.drawLine(area.bottomLeft(), area.topLeft());

  // One slot per day, a small mark under each, a date under some.
  const double slotWidth = static_cast<double>(area.width()) / kSlots;
  const std::vector<int> labelled = LabelledSlots();
  for (int slot = 0; slot < kSlots; ++slot) {
    const double centre = area.left() + (slot + 0.5) * slotWidth;
    const bool dated = std::find(labelled.begin(), labelled.end(), slot) != labelled.end();
    painter.setPen(kAxis);
    painter.drawLine(QPointF(centre, area.bottom()), QPointF(centre, area.bottom() + (dated ? 4 : 2)));
    if (dated) {
      painter.setPen(Qt::black);
      // The text box is as wide as the distance between two dates, the room that LabelEvery
      // measured.
      const int half = static_cast<int>(slotWidth * LabelEvery() / 2);
      painter.drawText(QRect(static_cast<int>(centre) - half, area.bottom() + 5, 2 * half, line), Qt::AlignHCenter,
                       DayLabel(slot));
    }
  }
  if (!any) return;

  painter.setPen(Qt::NoPen);
  for (int slot = 0; slot < kSlots; ++slot) {
    const long kbps = SlotKbps(slot);
    if (kbps < 0) continue;
    // One pixel stays free on each side as a gap between neighbours; a very narrow slot still gets
    // a bar one pixel wide.
    const double x = area.left() + slot * slotWidth + 1;
    const double barWidth = std::max(1.0, slotWidth - 2);
    const bool clipped = Clipped(slot);
    // A clipped bar fills the area exactly, as its true height would run out of the top.
    const double height = clipped ? area.height() : kbps / 1000.0 / top * area.height();
    painter.setBrush(clipped ? kClippedBar : kBar);
    painter.drawRect(QRectF(x, area.bottom() - height, barWidth, height));
    if (!clipped) continue;
    // A white break across the bar near the top says it is cut; its value stands beside it.
    const double breakY = area.top() + 10;
    painter.setPen(QPen(Qt::white, 2));
    painter.drawLine(QPointF(x - 1, breakY + 3), QPointF(x + barWidth + 1, breakY - 3));
    painter.drawLine(QPointF(x - 1, breakY + 8), QPointF(x + barWidth + 1, breakY + 2));
    const QString value = shown::Speed(static_cast<double>(kbps));
    const int valueWidth = metrics.horizontalAdvance(value) + 6;
    // Near the right edge the value moves to the left of the bar, where it does not run past the
    // plot area.
    const bool leftOfBar = x + barWidth + valueWidth > area.right();
    const QRectF box(leftOfBar ? x - valueWidth - 2 : x + barWidth + 2, area.top(), valueWidth, line + 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 230));
    painter.drawRect(box);
    painter.setPen(kClippedBar);
    painter.drawText(box, Qt::AlignCenter, value);
    // Without this the next bar would be drawn with an outline.
    painter.setPen(Qt::NoPen);
  }
}
