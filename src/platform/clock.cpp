/*
 * Fills a TimeOfDay from the host's local time, or by splitting a single count of hundredths since
 * midnight.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {

TimeOfDay WallClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // A leap second can read as 60, outside TimeOfDay's range, so it stays at 59.
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                   static_cast<int>(ts.tv_nsec / 10'000'000)};
}

TimeOfDay VirtualClock::now() {
  const int64_t t = time_of_day_;
  return TimeOfDay{static_cast<int>(t / 360'000), static_cast<int>(t / 6000 % 60),
                   static_cast<int>(t / 100 % 60), static_cast<int>(t % 100)};
}

void VirtualClock::set(TimeOfDay t) {
  time_of_day_ = ((t.hour * 60LL + t.minute) * 60 + t.second) * 100 + t.hundredth;
}

void VirtualClock::advance(int64_t hundredths) {
  elapsed_ += hundredths;
  // Wraps at midnight: 8,639,999 plus 2 gives 1, which is 00:00:00.01; elapsed_ is not wrapped.
  time_of_day_ = (time_of_day_ + hundredths) % kDay;
}

}  // namespace platform
