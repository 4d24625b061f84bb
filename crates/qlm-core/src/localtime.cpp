#include "qlm_core/localtime.hpp"

#include <ctime>
#include <initializer_list>

namespace qlm_core {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

LocalTime to_local(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm tm{};
  localtime_r(&secs, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.weekday = tm.tm_wday;
  lt.utc_offset_s = tm.tm_gmtoff;
  return lt;
}

std::int64_t from_local(int year, int month, int day, int hour, int minute, int second) {
  // Fields out of their range (day 32, hour 24 ...) are carried over first, so that the
  // comparison below sees the civil time that is meant: 31 March + 1 day is 1 April.
  std::tm civil{};
  civil.tm_year = year - 1900;
  civil.tm_mon = month - 1;
  civil.tm_mday = day;
  civil.tm_hour = hour;
  civil.tm_min = minute;
  civil.tm_sec = second;
  timegm(&civil);
  // First try as daylight time, then as standard time; keep the earlier instant that maps back
  // onto the same civil time. When neither does (a skipped hour), mktime's normalised answer
  // lies after the gap.
  std::int64_t best = 0;
  bool found = false;
  std::int64_t fallback = 0;
  for (int isdst : {1, 0}) {
    std::tm tm = civil;
    tm.tm_isdst = isdst;
    const std::int64_t ms = static_cast<std::int64_t>(mktime(&tm)) * 1000;
    const LocalTime back = to_local(ms);
    if (back.hour == civil.tm_hour && back.minute == civil.tm_min && back.day == civil.tm_mday) {
      if (!found || ms < best) best = ms;
      found = true;
    } else if (fallback == 0 || ms > fallback) {
      fallback = ms;
    }
  }
  return found ? best : fallback;
}

std::int64_t local_day_start_ms(std::int64_t ms) {
  const LocalTime lt = to_local(ms);
  return from_local(lt.year, lt.month, lt.day);
}

std::int64_t next_local_day_start_ms(std::int64_t ms) {
  const LocalTime lt = to_local(ms);
  return from_local(lt.year, lt.month, lt.day + 1);
}

}  // namespace qlm_core
