// Host times for test files, from a local date and time as a file's directory entry shows it.
#pragma once

#include <ctime>

namespace testing_pc {

// The host time of a local date and time, summer time as the zone has it then.
inline time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace testing_pc
