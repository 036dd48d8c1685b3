/*
 * Turns numbers, times and service fields into text for display, and reads the service's text back
 * into numbers and times. Formatting follows the user's locale while parsing does not; mixing the
 * two would misread a decimal point where the locale uses a comma. LastSpeedOf shows the whole
 * path: Figure or ParseUtc checks a field, Speed or LocalDateTime formats it, and a field that
 * fails stays empty.
 */
#include "agent/ui/ShownFigures.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <cmath>

#include "agent/comms/ServiceMessages.h"
#include "agent/ui/TrayRequests.h"
#include "agent/ui/UiCommon.h"
#include "agent/foundation/CResourceLibrary.h"

namespace shown {

namespace {
// The number is inserted into the unit's resource string, so that string decides where the unit
// stands.
QString WithUnit(unsigned unit, const QString& number) {
  return ToQt(FormatText(CResourceLibrary::LoadString(unit), {number.toStdU16String()}));
}
}  // namespace

QString Speed(double kbps) {
  const double mbps = kbps / 1000.0;
  // Decided on the rounded figure, so 999.96 Mbit/s reads 1.00 Gbit/s, not 1,000.0 Mbit/s.
  if (std::round(mbps * 10) / 10 >= 1000.0) return WithUnit(kTextGbps, QLocale().toString(mbps / 1000.0, 'f', 2));
  return WithUnit(kTextMbps, QLocale().toString(mbps, 'f', 1));
}

// The limit is checked on the rounded tenth: 99.94 prints as 99.9, while 99.96 would round to
// 100.0 and prints as 100.
QString Milliseconds(double ms) {
  // Tenths matter on a short time only.
  return WithUnit(kTextMs, QLocale().toString(ms, 'f', std::round(ms * 10) / 10 < 100.0 ? 1 : 0));
}

QString LocalDateTime(std::time_t utc) {
  const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(utc), QTimeZone::systemTimeZone());
  return QLocale().toString(local, QLocale::ShortFormat);
}

bool ParseUtc(const std::u16string& text, std::time_t* utc) {
  // The text carries no zone, so it is parsed as plain date and time and rebuilt as UTC below;
  // using the parsed value directly would shift it by the local offset.
  const QDateTime when = QDateTime::fromString(ToQt(text), "yyyy-MM-dd HH:mm:ss");
  if (!when.isValid()) return false;
  *utc = static_cast<std::time_t>(QDateTime(when.date(), when.time(), QTimeZone::utc()).toSecsSinceEpoch());
  return true;
}

// Edits the locale's format, not the finished text: "M/d/yy" loses "/yy" and becomes "M/d",
// "yyyy-MM-dd" loses "yyyy-". A format without a year is used whole.
QString ShortDay(const QDate& day) {
  QString format = QLocale().dateFormat(QLocale::ShortFormat);
  // A quote counts as a field, so quoted literal text is not removed along with a separator.
  const auto isField = [](QChar c) { return c.isLetter() || c == '\''; };
  const qsizetype first = format.indexOf('y');
  if (first >= 0) {
    qsizetype end = first;
    while (end < format.size() && format[end] == 'y') ++end;
    qsizetype after = end;
    while (after < format.size() && !isField(format[after])) ++after;
    if (after < format.size()) {
      // A field follows ("yyyy-MM-dd"): the year goes with the separator after it.
      format.remove(first, after - first);
    } else {
      // The year ends the format ("dd/MM/yyyy", "dd.MM.yy"): it goes with the separator before it.
      qsizetype start = first;
      while (start > 0 && !isField(format[start - 1])) --start;
      format.remove(start, format.size() - start);
    }
  }
  return QLocale().toString(day, format.trimmed());
}

QString LabelLine(unsigned label, const QString& value) {
  return ToQt(FormatText(CResourceLibrary::LoadString(kTextLabelLine),
                         {CResourceLibrary::LoadString(label), value.toStdU16String()}));
}

bool Figure(const Fields& fields, const char16_t* name, double* value) {
  auto it = fields.find(name);
  if (it == fields.end() || it->second.empty()) return false;
  // The channel's figures have a decimal point whatever the tray's locale.
  bool ok = false;
  const double number = QLocale::c().toDouble(ToQt(it->second), &ok);
  // Infinite, NaN and negative figures count as missing. The caller's value is left untouched on
  // every false return.
  if (!ok || !std::isfinite(number) || number < 0) return false;
  *value = number;
  return true;
}

LastSpeed LastSpeedOf(const Fields& details) {
  LastSpeed last;
  double kbps = 0;
  if (Figure(details, msg::detail::kLastDownload, &kbps)) last.download = Speed(kbps);
  if (Figure(details, msg::detail::kLastUpload, &kbps)) last.upload = Speed(kbps);
  auto when = details.find(msg::detail::kLastTestTime);
  std::time_t utc = 0;
  if (when != details.end() && ParseUtc(when->second, &utc)) last.tested = LocalDateTime(utc);
  return last;
}

}  // namespace shown
