#include "common/civil_date.hpp"

#include <chrono>

namespace common {

namespace {
// The Gregorian calendar repeats every 400 years, which are 146097 days: the standard types do the
// calendar within one such cycle and the cycles are counted here.
constexpr std::int64_t kCycleYears = 400;
constexpr std::int64_t kCycleDays = 146097;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  namespace chr = std::chrono;
  const std::int64_t months = static_cast<std::int64_t>(month) - 1;
  const std::int64_t years = floor_div(months, 12);
  year += years;
  const auto m = static_cast<unsigned>(months - years * 12 + 1);
  const std::int64_t cycles = floor_div(year, kCycleYears);
  const auto in_cycle = static_cast<int>(year - cycles * kCycleYears);
  const chr::sys_days first{chr::year{in_cycle} / chr::month{m} / chr::day{1}};
  return cycles * kCycleDays + first.time_since_epoch().count() + (static_cast<std::int64_t>(day) - 1);
}

CivilDate civil_from_days(std::int64_t days) {
  namespace chr = std::chrono;
  const std::int64_t cycles = floor_div(days, kCycleDays);
  const chr::year_month_day ymd{chr::sys_days{chr::days{days - cycles * kCycleDays}}};
  return {static_cast<int>(ymd.year()) + cycles * kCycleYears, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

}  // namespace common
