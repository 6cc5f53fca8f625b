/*
 * Checks the platform clock through the calls its users make: a test sets a virtual start time,
 * sleeps, and compares what GetLocalTime, GetSystemTime and the elapsed counters then report.
 * Expected values come from hand-worked dates or from the C library's own calendar functions. The
 * clock is one state shared by the whole process, so the fixture puts the real clock back after
 * each test. One test runs on the real clock and brackets its readings between two calls of
 * time().
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"

namespace {

// Leaves wDayOfWeek at 0 (Sunday), so a caller that compares the weekday sets it afterwards.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

// tm counts years from 1900 and months from 0, hence the offsets; the weekday needs none, since
// both forms count from Sunday as 0.
SYSTEMTIME FromTm(const std::tm& tm) {
  SYSTEMTIME t =
      Time(static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1), static_cast<WORD>(tm.tm_mday),
           static_cast<WORD>(tm.tm_hour), static_cast<WORD>(tm.tm_min), static_cast<WORD>(tm.tm_sec), 0);
  t.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  return t;
}

// EXPECT rather than ASSERT, so one failure shows every field that differs.
void ExpectSameTime(const SYSTEMTIME& got, const SYSTEMTIME& want) {
  EXPECT_EQ(got.wYear, want.wYear);
  EXPECT_EQ(got.wMonth, want.wMonth);
  EXPECT_EQ(got.wDay, want.wDay);
  EXPECT_EQ(got.wDayOfWeek, want.wDayOfWeek);
  EXPECT_EQ(got.wHour, want.wHour);
  EXPECT_EQ(got.wMinute, want.wMinute);
  EXPECT_EQ(got.wSecond, want.wSecond);
  EXPECT_EQ(got.wMilliseconds, want.wMilliseconds);
}

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { host::UseRealClock(); }
};

TEST_F(ClockTest, TwentyNineProbesOfAHundredMillisecondsTakeNoTimeButCount) {
  host::UseVirtualClock(Time(2026, 12, 20, 8, 30, 15, 0));
  ASSERT_TRUE(host::ClockIsVirtual());
  DWORD ticks = GetTickCount();
  for (int i = 0; i < 29; ++i) Sleep(100);
  EXPECT_EQ(host::ClockElapsedMs(), 2900u);
  // Unsigned subtraction gives the right distance even if the tick count wraps between the two
  // readings.
  EXPECT_EQ(GetTickCount() - ticks, 2900u);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // 29 sleeps of 100 ms are 2900 ms, which takes 08:30:15.000 to 08:30:17.900.
  SYSTEMTIME want = Time(2026, 12, 20, 8, 30, 17, 900);
  want.wDayOfWeek = 0;  // a Sunday
  ExpectSameTime(now, want);
}

// The expected weekday is a field of its own because Time() cannot set it.
struct Rollover {
  const char* what;
  SYSTEMTIME start;
  DWORD sleepMs;
  SYSTEMTIME expected;
  WORD dayOfWeek;
};

TEST_F(ClockTest, CalendarFieldsRollOver) {
  const Rollover cases[] = {
      {"midnight", Time(2026, 12, 20, 23, 59, 59, 950), 100, Time(2026, 12, 21, 0, 0, 0, 50), 1},
      {"month end", Time(2026, 1, 31, 23, 59, 59, 900), 200, Time(2026, 2, 1, 0, 0, 0, 100), 0},
      {"year end", Time(2026, 12, 31, 23, 0, 0, 0), 3600000, Time(2027, 1, 1, 0, 0, 0, 0), 5},
      {"leap day", Time(2028, 2, 28, 12, 0, 0, 0), 86400000, Time(2028, 2, 29, 12, 0, 0, 0), 2},
      {"after leap day", Time(2028, 2, 28, 12, 0, 0, 0), 2 * 86400000, Time(2028, 3, 1, 12, 0, 0, 0), 3},
      {"no leap day", Time(2027, 2, 28, 23, 59, 59, 999), 1, Time(2027, 3, 1, 0, 0, 0, 0), 1},
      {"century without leap day", Time(2100, 2, 28, 23, 59, 59, 999), 1, Time(2100, 3, 1, 0, 0, 0, 0), 1},
      {"start day of week is derived", Time(2026, 12, 20, 0, 0, 0, 0), 0, Time(2026, 12, 20, 0, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SYSTEMTIME start = c.start;
    start.wDayOfWeek = 3;  // whatever the caller left there is ignored
    host::UseVirtualClock(start);
    Sleep(c.sleepMs);
    SYSTEMTIME want = c.expected;
    want.wDayOfWeek = c.dayOfWeek;
    // The virtual clock has no time zone, so both calls must give the same fields.
    SYSTEMTIME local{}, system{};
    GetLocalTime(&local);
    GetSystemTime(&system);
    ExpectSameTime(local, want);
    ExpectSameTime(system, want);
  }
}

TEST_F(ClockTest, AgreesWithTheHostCalendarOverTwoCenturies) {
  // A cross-check against the C library: start on many dates between 1970
  // and 2150 and sleep across day, month and year ends.
  const DWORD sleeps[] = {1, 61000, 13 * 3600000u, 29u * 86400000u + 1234};
  // The step is 37 days plus 3607 seconds, so the starts differ in time of day as well as in date.
  for (int64_t t = 0; t < int64_t{180} * 365 * 86400; t += 86400 * 37 + 3607) {
    std::time_t startSeconds = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&startSeconds, &tm);
    for (DWORD sleepMs : sleeps) {
      host::UseVirtualClock(FromTm(tm));
      Sleep(sleepMs);
      // Starts fall on whole seconds, so the sleep splits cleanly: 29 days and 1234 ms add 2505601
      // seconds here and leave 234 ms for wMilliseconds.
      std::time_t endSeconds = static_cast<std::time_t>(t + sleepMs / 1000);
      std::tm endTm{};
      gmtime_r(&endSeconds, &endTm);
      SYSTEMTIME want = FromTm(endTm);
      want.wMilliseconds = static_cast<WORD>(sleepMs % 1000);
      SYSTEMTIME got{};
      GetSystemTime(&got);
      ExpectSameTime(got, want);
      // Stops at the first bad date and names it, since the field comparisons alone do not tell
      // which start and sleep were used.
      if (HasFailure()) {
        ADD_FAILURE() << "start " << t << " sleep " << sleepMs;
        return;
      }
    }
  }
}

TEST_F(ClockTest, SettingTheVirtualClockAgainStartsOver) {
  host::UseVirtualClock(Time(2026, 1, 1, 0, 0, 0, 0));
  Sleep(5000);
  host::UseVirtualClock(Time(2026, 6, 1, 0, 0, 0, 0));
  EXPECT_EQ(host::ClockElapsedMs(), 0u);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wMonth, 6);
  // Would read 5 if the time slept before the second start were carried over.
  EXPECT_EQ(now.wSecond, 0);
}

TEST_F(ClockTest, ConcurrentVirtualSleepsAllCount) {
  host::UseVirtualClock(Time(2026, 1, 1, 0, 0, 0, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        Sleep(3);
        SYSTEMTIME now;
        GetLocalTime(&now);
        (void)GetTickCount();
      }
    });
  for (auto& thread : threads) thread.join();
  // Eight threads add 1000 sleeps of 3 ms each, 24000 ms in total; an update lost between threads
  // would leave less.
  EXPECT_EQ(host::ClockElapsedMs(), 8u * 1000 * 3);
}

TEST_F(ClockTest, RealClockReadsTheHostTime) {
  // Gives UseRealClock something to undo; a leftover virtual time in 2001 would fail the range
  // checks below.
  host::UseVirtualClock(Time(2001, 1, 1, 0, 0, 0, 0));
  host::UseRealClock();
  EXPECT_FALSE(host::ClockIsVirtual());

  // Compare as seconds since 1970 so that a second or minute boundary
  // between the two readings does not matter.
  auto asSeconds = [](const SYSTEMTIME& s) {
    std::tm tm{};
    tm.tm_year = s.wYear - 1900;
    tm.tm_mon = s.wMonth - 1;
    tm.tm_mday = s.wDay;
    tm.tm_hour = s.wHour;
    tm.tm_min = s.wMinute;
    tm.tm_sec = s.wSecond;
    // timegm takes the fields as UTC, so a local reading comes out shifted by the zone's offset,
    // which is subtracted below.
    return static_cast<int64_t>(timegm(&tm));
  };
  std::time_t before = std::time(nullptr);
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  std::time_t after = std::time(nullptr);
  EXPECT_GE(asSeconds(utc), static_cast<int64_t>(before));
  // time() may read the kernel's coarse clock, a tick behind the precise one.
  EXPECT_LE(asSeconds(utc), static_cast<int64_t>(after) + 1);
  EXPECT_LT(utc.wMilliseconds, 1000);

  std::tm localTm{};
  localtime_r(&before, &localTm);
  int64_t offset = static_cast<int64_t>(localTm.tm_gmtoff);
  EXPECT_GE(asSeconds(local) - offset, static_cast<int64_t>(before));
  EXPECT_LE(asSeconds(local) - offset, static_cast<int64_t>(after) + 1);

  uint64_t elapsed = host::ClockElapsedMs();
  // Only checks that the count does not run backwards; both readings may fall in the same
  // millisecond.
  EXPECT_GE(host::ClockElapsedMs(), elapsed);
}

// Passes when both calls return without writing through the null pointer.
TEST_F(ClockTest, NullTimeRecordIsIgnored) {
  GetLocalTime(nullptr);
  GetSystemTime(nullptr);
}

}  // namespace
