#include "platform/pc/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/pc/device.h"

namespace platform {

namespace {

int64_t host_monotonic_micros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t host_realtime_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

WallClock::WallClock() : start_(host_monotonic_micros()), real_offset_(host_realtime_micros()) {}

int64_t WallClock::micros() { return host_monotonic_micros() - start_; }

TimeOfDay WallClock::now() {
  watched_ = true;
  if (read_unexplained_) any_unexplained_ = true;
  read_unexplained_ = true;
  const int64_t real = host_realtime_micros();
  const int64_t tick = real - real % kTickMicros;
  read_tick_ = tick;
  const time_t second = static_cast<time_t>(tick / 1'000'000);
  if (second != cached_second_) {
    tm local{};
    localtime_r(&second, &local);
    cached_second_ = second;
    cached_ = TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, 0};
  }
  TimeOfDay t = cached_;
  t.hundredth = static_cast<int>(tick % 1'000'000 / kMicrosPerHundredth);
  read_hundredths_ = ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredth;
  return t;
}

void WallClock::note_deadline(int32_t deadline) {
  read_unexplained_ = false;
  constexpr int32_t kDay = 8'640'000;
  int32_t ahead = ((deadline - read_hundredths_) % kDay + kDay) % kDay;
  // Half a day ahead is a deadline that has passed (the program's own rule).
  if (ahead > kDay / 2) ahead = 0;
  // The host time at which that hundredth begins, then the first tick at or after it, when the
  // time of day shows it.
  const int64_t begins = read_tick_ - read_tick_ % kMicrosPerHundredth + ahead * kMicrosPerHundredth;
  const int64_t tick = (begins + kTickMicros - 1) / kTickMicros * kTickMicros;
  if (noted_tick_ < 0 || tick < noted_tick_) noted_tick_ = tick;
  noted_at(tick - real_offset_);
}

int64_t WallClock::idle_limit(int64_t now) {
  const bool noted = noted_tick_ >= 0 && !read_unexplained_ && !any_unexplained_;
  const int64_t noted_tick = noted_tick_;
  read_unexplained_ = any_unexplained_ = false;
  noted_tick_ = -1;
  if (!watched_) return Device::kNever;
  watched_ = false;
  const int64_t real = host_realtime_micros();
  real_offset_ = real - now;
  if (noted) return now + std::clamp<int64_t>(noted_tick - real, 0, kLongestNotedWait);
  return now + kTickMicros - real % kTickMicros;
}

void WallClock::wait_until(int64_t until, std::vector<pollfd>& fds) {
  // What the program has printed is seen before it waits.
  std::fflush(stdout);
  if (until == Device::kNever) {
    ::ppoll(fds.data(), fds.size(), nullptr, nullptr);
    return;
  }
  const int64_t left = until - micros();
  // A wait that is already over asks the host nothing: the machine looks at every device after
  // it in any case.
  if (left <= 0) return;
  const timespec timeout{static_cast<time_t>(left / 1'000'000),
                         static_cast<long>(left % 1'000'000) * 1000};
  // A signal ends the wait early, which only makes the machine look around sooner.
  ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
}

TimeOfDay VirtualClock::now() {
  watched_ = true;
  const int64_t t = (day_offset_ + elapsed()) % kDay;
  return TimeOfDay{static_cast<int>(t / 360'000), static_cast<int>(t / 6000 % 60),
                   static_cast<int>(t / 100 % 60), static_cast<int>(t % 100)};
}

void VirtualClock::wait_until(int64_t until, std::vector<pollfd>&) {
  if (until > micros_) micros_ = until;
}

int64_t VirtualClock::idle_limit(int64_t now) {
  watched_ = false;
  return (now / kMicrosPerHundredth + 1) * kMicrosPerHundredth;
}

void VirtualClock::note_deadline(int32_t deadline) {
  const int64_t shown = (day_offset_ + elapsed()) % kDay;
  int64_t ahead = ((deadline - shown) % kDay + kDay) % kDay;
  // Half a day ahead is a deadline that has passed (the program's own rule).
  if (ahead > kDay / 2) ahead = 0;
  noted_at((elapsed() + ahead) * kMicrosPerHundredth);
}

void VirtualClock::set(TimeOfDay t) {
  const int64_t wanted = ((t.hour * 60LL + t.minute) * 60 + t.second) * 100 + t.hundredth;
  day_offset_ = ((wanted - elapsed()) % kDay + kDay) % kDay;
}

void VirtualClock::advance_micros(int64_t us) { micros_ += us; }

}  // namespace platform
