#pragma once
// Civil date and time of day from the wall clock, for log timestamps.
// Pure calendar steps on a microsecond count since 1970-01-01 00:00:00 (never negative),
// and alloc_timestamp, which reads the clock and formats the text the logger prints.

#include <cstdint>
#include <memory_resource>

#include "allocated_string.hpp"
#include "errors.hpp"

namespace vell::time {

inline constexpr std::int64_t useconds_per_second = 1'000'000;
inline constexpr std::int64_t useconds_per_minute = 60'000'000;
inline constexpr std::int64_t useconds_per_hour = 3'600'000'000;
inline constexpr std::int64_t useconds_per_day = 86'400'000'000;

struct YearAndDayInYear {
  std::int64_t year;
  std::int64_t day_in_year;  // 1 for the first day of the year
};

struct MonthAndDayInMonth {
  std::int64_t month;         // 1 to 12
  std::int64_t day_in_month;  // 1 to 31
};

struct YearMonthDay {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

struct HourMinuteSecondUsecond {
  std::uint32_t hour;
  std::uint32_t minute;
  std::uint32_t second;
  std::uint32_t usecond;
};

bool is_leap_year(std::int64_t year) noexcept;
std::int64_t days_in_year(std::int64_t year) noexcept;

YearAndDayInYear determine_year_and_day_in_year(std::int64_t us_timestamp) noexcept;
MonthAndDayInMonth determine_month_and_day_in_month(std::int64_t year, std::int64_t day_in_year) noexcept;
YearMonthDay determine_year_month_day(std::int64_t us_timestamp) noexcept;
HourMinuteSecondUsecond determine_hour_minute_second_usecond(std::int64_t us_timestamp) noexcept;

// Microseconds since the epoch from CLOCK_REALTIME; 0 when the clock cannot be read or
// reads before the epoch.
std::int64_t utc_us_timestamp() noexcept;

// "Y-M-D hh:mm:ss.uuuuuu UTC+tz" for a UTC microsecond count shifted by `timezone` hours,
// allocated at its exact length from `allocator`.
Result<AllocatedString> format_timestamp(std::pmr::memory_resource& allocator, std::int64_t utc_us,
                                         std::int64_t timezone) noexcept;

// The same for the wall clock now, allocated from the logger's allocator.
Result<AllocatedString> alloc_timestamp(std::int64_t timezone) noexcept;

}  // namespace vell::time
