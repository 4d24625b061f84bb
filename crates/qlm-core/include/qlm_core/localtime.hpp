#pragma once
// Local civil time of the box (the TZ of the process), for days, months and quarter hours.
#include <cstdint>

namespace qlm_core {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;               // 0 = Sunday
  std::int64_t utc_offset_s = 0;  // local minus UTC
};

LocalTime to_local(std::int64_t ms);

// Unix ms of a local civil time. A time that a clock change skips is moved forward by the
// gap; a time that occurs twice gives its first occurrence.
std::int64_t from_local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Unix ms of the local midnight that starts the day of `ms`, and of the next one.
std::int64_t local_day_start_ms(std::int64_t ms);
std::int64_t next_local_day_start_ms(std::int64_t ms);

}  // namespace qlm_core
