// The machine's clock: the time of day that DOS keeps, in hundredths of a second.
//
// Normal runs read the local wall clock. Tests use a virtual clock that only moves when the test
// or the machine's idle wait advances it, so a minute-long timeout runs in milliseconds and every
// run is repeatable.
#pragma once

#include <cstdint>

namespace platform {

struct TimeOfDay {
  int hour = 0;       // 0 to 23
  int minute = 0;     // 0 to 59
  int second = 0;     // 0 to 59
  int hundredth = 0;  // 0 to 99
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimeOfDay now() = 0;
  virtual bool is_virtual() const = 0;
};

// Local time of the host.
class WallClock : public Clock {
 public:
  TimeOfDay now() override;
  bool is_virtual() const override { return false; }
};

// A clock that stands still until advanced. It starts at 12:00:00.00 unless set.
class VirtualClock : public Clock {
 public:
  static constexpr int64_t kDay = 8'640'000;

  TimeOfDay now() override;
  bool is_virtual() const override { return true; }

  // Sets the time of day; the count of elapsed time is kept.
  void set(TimeOfDay t);
  void advance(int64_t hundredths);
  // Hundredths advanced since the clock was made.
  int64_t elapsed() const { return elapsed_; }

 private:
  int64_t time_of_day_ = 12 * 360'000;
  int64_t elapsed_ = 0;
};

}  // namespace platform
