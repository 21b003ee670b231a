/*
 * Checks the calendar arithmetic and the timestamp text built on microseconds since the Unix
 * epoch. The calendar tests feed fixed counts through the date, month, leap year and time of day
 * functions and compare with tables written out by hand. The timestamp tests then cover the
 * formatted text with an hour offset, its failure when no memory can be had, and the clock itself.
 * Tests that format text also check that their own allocator ends with no block left.
 */
#include "time.hpp"

#include <string>

#include <gtest/gtest.h>

#include "allocator.hpp"

using namespace vell;

namespace {

constexpr std::int64_t day = time::useconds_per_day;

// The rows sit on the days where a leap rule shows: 1 March is day 61 in 1972 but day 60 in 2100,
// a century year without a 29 February. Day 789 is 730 days for 1970 and 1971, then 31 + 28 to
// reach 29 February.
TEST(Calendar, DaysSinceEpochGiveTheCivilDate) {
  struct Case {
    std::int64_t days;  // since 1970-01-01
    std::int64_t year, month, dom, day_in_year;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 1},         {364, 1970, 12, 31, 365},  {365, 1971, 1, 1, 1},     {789, 1972, 2, 29, 60},
      {790, 1972, 3, 1, 61},      {1095, 1972, 12, 31, 366}, {11016, 2000, 2, 29, 60}, {11322, 2000, 12, 31, 366},
      {19722, 2023, 12, 31, 365}, {19782, 2024, 2, 29, 60},  {47540, 2100, 2, 28, 59}, {47541, 2100, 3, 1, 60},
      {157113, 2400, 2, 29, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    // The last microsecond of the day still belongs to it.
    for (std::int64_t us : {c.days * day, c.days * day + day - 1}) {
      const auto date = time::determine_year_month_day(us);
      EXPECT_EQ(date.year, c.year);
      EXPECT_EQ(date.month, c.month);
      EXPECT_EQ(date.day, c.dom);
      const auto yd = time::determine_year_and_day_in_year(us);
      EXPECT_EQ(yd.year, c.year);
      EXPECT_EQ(yd.day_in_year, c.day_in_year);
    }
  }
}

// The tables hold the day in the year on which each month ends, so a month's length is the
// difference of neighbours: March 2024 has 91 - 60 = 31 days.
TEST(Calendar, MonthEndsOfCommonAndLeapYears) {
  const std::int64_t common_ends[] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  const std::int64_t leap_ends[] = {31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
  for (auto [year, ends] : {std::pair{2023, common_ends}, std::pair{2024, leap_ends}}) {
    // Days in the year count from 1, so starting at 0 makes the first of January day 1.
    std::int64_t previous_end = 0;
    for (std::int64_t m = 1; m <= 12; ++m) {
      SCOPED_TRACE(testing::Message() << year << "-" << m);
      const std::int64_t end = ends[m - 1];
      const auto last = time::determine_month_and_day_in_month(year, end);
      EXPECT_EQ(last.month, m);
      EXPECT_EQ(last.day_in_month, end - previous_end);
      const auto first = time::determine_month_and_day_in_month(year, previous_end + 1);
      EXPECT_EQ(first.month, m);
      EXPECT_EQ(first.day_in_month, 1);
      previous_end = end;
    }
  }
}

TEST(Calendar, LeapYears) {
  struct Case {
    std::int64_t year;
    bool leap;
  };
  for (Case c : {Case{1970, false}, Case{1972, true}, Case{1900, false}, Case{2000, true}, Case{2023, false},
                 Case{2024, true}, Case{2100, false}, Case{2400, true}}) {
    EXPECT_EQ(time::is_leap_year(c.year), c.leap) << c.year;
    EXPECT_EQ(time::days_in_year(c.year), c.leap ? 366 : 365) << c.year;
  }
}

TEST(Calendar, TimeOfDay) {
  // The 19782 whole days must drop out, leaving 13:05:07 and 12 microseconds.
  const std::int64_t us =
      19782 * day + 13 * time::useconds_per_hour + 5 * time::useconds_per_minute + 7 * time::useconds_per_second + 12;
  const auto t = time::determine_hour_minute_second_usecond(us);
  EXPECT_EQ(t.hour, 13u);
  EXPECT_EQ(t.minute, 5u);
  EXPECT_EQ(t.second, 7u);
  EXPECT_EQ(t.usecond, 12u);
}

TEST(Timestamp, TextWithPaddingAndTheSignedOffset) {
  struct Case {
    std::int64_t utc_us;
    const char* text;
  };
  // The first row is 23:05:03 UTC on 6 March, so ten hours more give 09:05:03 on the 7th. The last
  // row lies eleven hours before the epoch and still prints as if the time were 0.
  const Case cases[] = {
      {1'741'302'303'012'345, "2025-3-7 09:05:03.012345 UTC+10"},  // the offset moves it a day on
      {0, "1970-1-1 10:00:00.000000 UTC+10"},
      {12, "1970-1-1 10:00:00.000012 UTC+10"},
      {5 * time::useconds_per_second, "1970-1-1 10:00:05.000000 UTC+10"},
      {14 * time::useconds_per_hour, "1970-1-2 00:00:00.000000 UTC+10"},
      {(19782 * day) - 10 * time::useconds_per_hour + 999'999, "2024-2-29 00:00:00.999999 UTC+10"},
      {(47540 * day) + 14 * time::useconds_per_hour, "2100-3-1 00:00:00.000000 UTC+10"},
      // Before the epoch the clock counts as unreadable: 0.
      {-39'600'000'000, "1970-1-1 10:00:00.000000 UTC+10"},
  };
  GeneralPurposeAllocator gpa;
  for (const Case& c : cases) {
    auto text = time::format_timestamp(gpa, c.utc_us, 10);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->view(), c.text);
    EXPECT_EQ(text->size(), std::string(c.text).size());  // exact length
  }
  // deinit() returns false when no block is left; each text has gone out of scope with its loop
  // pass by then.
  EXPECT_FALSE(gpa.deinit());
}

// The time is one whole day after the epoch, so negative offsets step back into 1 January, while
// 100 hours are 4 days and 4 hours and reach 04:00 on the 6th.
TEST(Timestamp, OffsetAlwaysCarriesItsSign) {
  struct Case {
    std::int64_t timezone;
    const char* text;
  };
  // The sign alone fills the width of 2; a longer offset is written whole.
  const Case cases[] = {
      {0, "1970-1-2 00:00:00.000000 UTC+0"},     {5, "1970-1-2 05:00:00.000000 UTC+5"},
      {-3, "1970-1-1 21:00:00.000000 UTC-3"},    {-12, "1970-1-1 12:00:00.000000 UTC-12"},
      {100, "1970-1-6 04:00:00.000000 UTC+100"},
  };
  GeneralPurposeAllocator gpa;
  for (const Case& c : cases) {
    auto text = time::format_timestamp(gpa, time::useconds_per_day, c.timezone);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->view(), c.text) << c.timezone;
  }
  EXPECT_FALSE(gpa.deinit());
}

TEST(Timestamp, OutOfMemory) {
  GeneralPurposeAllocator gpa;
  gpa.fail_all_allocations(true);
  auto text = time::format_timestamp(gpa, 0, 10);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), Error::OutOfMemory);
  EXPECT_FALSE(gpa.deinit());
}

TEST(Timestamp, ClockReadsNow) {
  const std::int64_t us = time::utc_us_timestamp();
  // The bound also checks the unit: a clock that counted seconds or milliseconds would fall far
  // below it.
  EXPECT_GT(us, 1'700'000'000'000'000);
}

}  // namespace
