// Days since 1970-01-01 and proleptic Gregorian dates, for every year a 64-bit count reaches (the
// standard calendar types stop at ±32767).
#pragma once

#include <cstdint>

namespace common {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

// A month outside 1 to 12 counts on from the year's first (0 is the December before, 13 the January
// after); a day past the month's end counts on into the next.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

}  // namespace common
