/*
 * Splits a microsecond count into calendar fields and prints them as timestamp text.
 * alloc_timestamp reads the clock and hands the count to format_timestamp, which shifts it by the
 * offset and then splits the shifted value twice: whole days give year, month and day, remainders
 * give the time of day. The splitting functions keep no state and rely on format_timestamp to
 * clamp negative counts to 0 first.
 */
#include "time.hpp"

#include <array>
#include <ctime>
#include <new>

#include <fmt/format.h>

#include "log.hpp"

namespace vell::time {

bool is_leap_year(std::int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t days_in_year(std::int64_t year) noexcept { return is_leap_year(year) ? 366 : 365; }

YearAndDayInYear determine_year_and_day_in_year(std::int64_t us_timestamp) noexcept {
  // Days count from 1: timestamp 0 is day 1 of 1970, and 86'400'000'000 is day 2.
  std::int64_t days_remaining = us_timestamp / useconds_per_day + 1;
  std::int64_t year = 1970;
  // Strictly greater, so the last day stays in its year: day 365 is still 1970, day 366 becomes
  // day 1 of 1971.
  while (days_remaining > days_in_year(year)) {
    days_remaining -= days_in_year(year);
    ++year;
  }
  return {year, days_remaining};
}

MonthAndDayInMonth determine_month_and_day_in_month(std::int64_t year, std::int64_t day_in_year) noexcept {
  const std::array<std::int64_t, 12> lengths = {31, is_leap_year(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30,
                                                31};
  std::int64_t days_remaining = day_in_year;
  std::int64_t month = 1;
  for (std::int64_t length : lengths) {
    // Day 60 leaves 29 after January: February 29 in a leap year, otherwise March 1. A day beyond
    // the year's length would run off the table as month 13.
    if (days_remaining <= length) break;
    days_remaining -= length;
    ++month;
  }
  return {month, days_remaining};
}

YearMonthDay determine_year_month_day(std::int64_t us_timestamp) noexcept {
  auto [year, day_in_year] = determine_year_and_day_in_year(us_timestamp);
  auto [month, day] = determine_month_and_day_in_month(year, day_in_year);
  return {year, month, day};
}

HourMinuteSecondUsecond determine_hour_minute_second_usecond(std::int64_t us_timestamp) noexcept {
  // Each remainder drops the larger units before the division below: 3'661'000'005 gives 1 hour, 1
  // minute, 1 second and 5 microseconds.
  std::int64_t us_in_day = us_timestamp % useconds_per_day;
  std::int64_t us_in_hour = us_timestamp % useconds_per_hour;
  std::int64_t us_in_minute = us_timestamp % useconds_per_minute;
  return {
      static_cast<std::uint32_t>(us_in_day / useconds_per_hour),
      static_cast<std::uint32_t>(us_in_hour / useconds_per_minute),
      static_cast<std::uint32_t>(us_in_minute / useconds_per_second),
      static_cast<std::uint32_t>(us_timestamp % useconds_per_second),
  };
}

std::int64_t utc_us_timestamp() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  // Nanoseconds divided by 1000, rounded down.
  return static_cast<std::int64_t>(now.tv_sec) * useconds_per_second + now.tv_nsec / 1000;
}

Result<AllocatedString> format_timestamp(std::pmr::memory_resource& allocator, std::int64_t utc_us,
                                         std::int64_t timezone) noexcept {
  // A clock before the epoch reads like an unreadable one: 0. The calendar needs a count
  // that is not negative, also after a negative offset.
  if (utc_us < 0) utc_us = 0;
  std::int64_t shifted = utc_us + timezone * useconds_per_hour;
  if (shifted < 0) shifted = 0;
  YearMonthDay date = determine_year_month_day(shifted);
  HourMinuteSecondUsecond t = determine_hour_minute_second_usecond(shifted);
  try {
    // "{:0>2}" of the signed offset: a sign always, and the sign alone already fills width 2.
#define VELL_TIMESTAMP_FORMAT "{}-{}-{} {:0>2}:{:0>2}:{:0>2}.{:0>6} UTC{:+}"
    // Measured first, then written unbounded into exactly that much room, so both calls must keep
    // the same arguments. Date fields are not padded: count 0 at offset 0 prints "1970-1-1
    // 00:00:00.000000 UTC+0".
    std::size_t size = fmt::formatted_size(VELL_TIMESTAMP_FORMAT, date.year, date.month, date.day, t.hour, t.minute,
                                           t.second, t.usecond, timezone);
    AllocatedString text(allocator, size);
    fmt::format_to(text.data(), VELL_TIMESTAMP_FORMAT, date.year, date.month, date.day, t.hour, t.minute, t.second,
                   t.usecond, timezone);
#undef VELL_TIMESTAMP_FORMAT
    return text;
  } catch (...) {
    // An exception leaving this noexcept function would end the program, so whatever is thrown
    // becomes this error.
    return fail(Error::OutOfMemory);
  }
}

Result<AllocatedString> alloc_timestamp(std::int64_t timezone) noexcept {
  std::pmr::memory_resource* allocator = log::allocator();
  if (allocator == nullptr) return fail(Error::OutOfMemory);
  return format_timestamp(*allocator, utc_us_timestamp(), timezone);
}

}  // namespace vell::time
