#include "Units.h"

#include <cmath>
#include <cstdio>

namespace linegaugecli {

namespace {

// Three significant digits: 1.23, 12.3, 123; the unit is the largest one the
// figure reaches once rounded.
std::string Scaled(double value, double base, const char* const units[4]) {
  int unit = 0;
  while (unit < 3 && std::fabs(value) >= base * 0.9995) {
    value /= base;
    ++unit;
  }
  char buffer[48];
  const double magnitude = std::fabs(value);
  const int decimals = unit == 0 ? 0 : magnitude >= 99.95 ? 0 : magnitude >= 9.995 ? 1 : 2;
  std::snprintf(buffer, sizeof buffer, "%.*f %s", decimals, value, units[unit]);
  return buffer;
}

}  // namespace

std::string ScaledRate(double bitsPerSecond) {
  static const char* const kUnits[4] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
  return Scaled(bitsPerSecond, 1000.0, kUnits);
}

std::string ScaledBytes(std::int64_t bytes) {
  static const char* const kUnits[4] = {"B", "KiB", "MiB", "GiB"};
  return Scaled(static_cast<double>(bytes), 1024.0, kUnits);
}

}  // namespace linegaugecli
