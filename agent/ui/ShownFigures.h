// How the tray writes figures and times for the household: speeds in Mbit/s
// with one decimal (Gbit/s from 1000 Mbit/s on), milliseconds, local times and
// days, in the locale's number and date formats, with the units and labels of
// the resource library.
#pragma once
#include <QDate>
#include <QString>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace shown {

inline constexpr unsigned kTextMbps = 1200;
inline constexpr unsigned kTextGbps = 1201;
inline constexpr unsigned kTextMs = 1202;
inline constexpr unsigned kTextLabelLine = 1203;

QString Speed(double kbps);
QString Milliseconds(double ms);
// A moment in the local time zone, in the locale's short date and time format.
QString LocalDateTime(std::time_t utc);
// "YYYY-MM-DD HH:MM:SS" in UTC; false for anything else.
bool ParseUtc(const std::u16string& text, std::time_t* utc);
// The locale's short date format without its year: a day of the last 30.
QString ShortDay(const QDate& day);
// "Label: value" with the label's numbered text.
QString LabelLine(unsigned label, const QString& value);

using Fields = std::map<std::u16string, std::u16string>;
// A decimal figure of a "name=value" answer; false when it is missing or no number.
bool Figure(const Fields& fields, const char16_t* name, double* value);

// The one "last speed" of the tray: the average download and upload of the
// last good test and its local time, as the tooltip and the connection details
// both show them. Empty texts when the service knows no such test.
struct LastSpeed {
  QString download;
  QString upload;
  QString tested;
};
LastSpeed LastSpeedOf(const Fields& details);

}  // namespace shown
