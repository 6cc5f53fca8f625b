// Time: the host's real clock, or a virtual one on which Sleep only moves
// the clock forward (tests, and devices with `clock = virtual`).
//
// Real clock: GetLocalTime is the host's local time (its TZ setting) and
// GetSystemTime is UTC, as on the device, whose local time is what its user
// set. The virtual clock has no time zone: both read start plus time slept.
// GetTickCount counts milliseconds since the clock was set up, like the
// device's time since boot, and wraps at 2^32.
#include <chrono>
#include <ctime>
#include <thread>

#include "platform_internal.h"

namespace host::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct ClockState {
  std::mutex lock;
  bool isVirtual = false;
  int64_t virtualStartMs = 0;     // milliseconds since 1970-01-01 00:00:00
  uint64_t virtualElapsedUs = 0;  // microseconds: a flash request takes less than one millisecond
  SteadyClock::time_point realStart = SteadyClock::now();
};

ClockState& Clock() {
  static ClockState* state = new ClockState;  // outlives every thread that still sleeps at exit
  return *state;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

SYSTEMTIME FromEpochMs(int64_t ms) {
  const int64_t days = FloorDiv(ms, 86400000);
  const int64_t msOfDay = ms - days * 86400000;

  // Inverse of DaysFromCivil.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(z - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);

  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  const int64_t dow = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  t.wDayOfWeek = static_cast<WORD>(dow);
  t.wHour = static_cast<WORD>(msOfDay / 3600000);
  t.wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  t.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  t.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return t;
}

int64_t ToEpochMs(const SYSTEMTIME& t) {
  // Out-of-range fields carry over (hour 24 is midnight of the next day);
  // the day of the week is derived, never read.
  const unsigned month = t.wMonth >= 1 && t.wMonth <= 12 ? t.wMonth : 1;
  const int64_t days = DaysFromCivil(t.wYear, month, 1) + (t.wDay >= 1 ? t.wDay - 1 : 0);
  return days * 86400000 + static_cast<int64_t>(t.wHour) * 3600000 + static_cast<int64_t>(t.wMinute) * 60000 +
         static_cast<int64_t>(t.wSecond) * 1000 + t.wMilliseconds;
}

SYSTEMTIME FromTm(const std::tm& tm, int ms) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(tm.tm_year + 1900);
  t.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  t.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  t.wDay = static_cast<WORD>(tm.tm_mday);
  t.wHour = static_cast<WORD>(tm.tm_hour);
  t.wMinute = static_cast<WORD>(tm.tm_min);
  t.wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);  // no leap second field
  t.wMilliseconds = static_cast<WORD>(ms);
  return t;
}

void ReadTime(SYSTEMTIME* out, bool local) {
  if (!out) return;
  {
    ClockState& clock = Clock();
    std::lock_guard guard(clock.lock);
    if (clock.isVirtual) {
      *out = FromEpochMs(clock.virtualStartMs + static_cast<int64_t>(clock.virtualElapsedUs / 1000));
      return;
    }
  }
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(ms, 1000));
  std::tm tm{};
#if defined(_WIN32)
  if (local)
    localtime_s(&tm, &seconds);
  else
    gmtime_s(&tm, &seconds);
#else
  if (local)
    localtime_r(&seconds, &tm);
  else
    gmtime_r(&seconds, &tm);
#endif
  *out = FromTm(tm, static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000));
}

}  // namespace

void ResetClock() { UseRealClock(); }

}  // namespace host::detail

namespace host {

void UseRealClock() {
  auto& clock = detail::Clock();
  std::lock_guard guard(clock.lock);
  clock.isVirtual = false;
  clock.virtualStartMs = 0;
  clock.virtualElapsedUs = 0;
  clock.realStart = std::chrono::steady_clock::now();
}

void UseVirtualClock(const SYSTEMTIME& start) {
  auto& clock = detail::Clock();
  std::lock_guard guard(clock.lock);
  clock.isVirtual = true;
  clock.virtualStartMs = detail::ToEpochMs(start);
  clock.virtualElapsedUs = 0;
}

bool ClockIsVirtual() {
  auto& clock = detail::Clock();
  std::lock_guard guard(clock.lock);
  return clock.isVirtual;
}

uint64_t ClockElapsedMs() { return ClockElapsedUs() / 1000; }

uint64_t ClockElapsedUs() {
  auto& clock = detail::Clock();
  std::lock_guard guard(clock.lock);
  if (clock.isVirtual) return clock.virtualElapsedUs;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - clock.realStart)
          .count());
}

void AdvanceVirtualClockUs(uint64_t microseconds) {
  auto& clock = detail::Clock();
  std::lock_guard guard(clock.lock);
  if (clock.isVirtual) clock.virtualElapsedUs += microseconds;
}

}  // namespace host

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) { host::detail::ReadTime(lpSystemTime, true); }

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) { host::detail::ReadTime(lpSystemTime, false); }

extern "C" DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(host::ClockElapsedMs()); }

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  {
    auto& clock = host::detail::Clock();
    std::lock_guard guard(clock.lock);
    if (clock.isVirtual) {
      clock.virtualElapsedUs += uint64_t{dwMilliseconds} * 1000;
      return;
    }
  }
  if (dwMilliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
