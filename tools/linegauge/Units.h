// Figures as a person reads them: rates scaled to bit/s, kbit/s, Mbit/s or
// Gbit/s and byte counts to B, KiB, MiB or GiB, each chosen per figure, with
// three significant digits.
#pragma once

#include <cstdint>
#include <string>

namespace linegaugecli {

std::string ScaledRate(double bitsPerSecond);
std::string ScaledBytes(std::int64_t bytes);

}  // namespace linegaugecli
