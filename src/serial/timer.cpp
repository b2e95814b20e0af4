#include "serial/timer.h"

#include "platform/pc/dos.h"
#include "platform/pc/trace.h"

namespace brivo {

int32_t timer_now() {
  const platform::TimeOfDay t = platform::dos_get_time();
  return ((static_cast<int32_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 100 + t.hundredth;
}

int32_t timer_deadline(int16_t t) {
  // The product is a 16-bit one: durations stay within 0 to 3276 tenths.
  const int32_t p = static_cast<int16_t>(t * 10);
  const int32_t deadline = (timer_now() + p) % kOneDay;
  platform::dos_note_deadline(deadline);
  return deadline;
}

int timer_expired(int32_t deadline) {
  const int32_t now = timer_now();
  int32_t d = deadline - now;
  // Until the next look at the clock, only this deadline can change what the loop does.
  platform::dos_note_deadline(deadline);
  // The deadline lies past midnight while the clock has not got there yet.
  if (d < -kHalfDay) d += kOneDay;
  // No deadline lies half a day ahead: this one was set just before midnight and is tested just
  // after it, so it has passed.
  if (d > kHalfDay || d <= 0) {
    platform::trace::record(platform::trace::Event::timeout, deadline, now);
    return 1;
  }
  return 0;
}

void timer_wait(int16_t t) {
  const int32_t deadline = timer_deadline(t);
  while (!timer_expired(deadline)) {
  }
}

}  // namespace brivo
