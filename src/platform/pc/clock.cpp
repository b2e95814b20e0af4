#include "platform/pc/clock.h"

#include <algorithm>
#include <cerrno>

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

WallClock::WallClock() : start_(host_monotonic_micros()) {}

int64_t WallClock::micros() { return host_monotonic_micros() - start_; }

TimeOfDay WallClock::now() {
  watched_ = true;
  const int64_t real = host_realtime_micros();
  const int64_t tick = real - real % kTickMicros;
  const time_t second = static_cast<time_t>(tick / 1'000'000);
  if (second != cached_second_) {
    tm local{};
    localtime_r(&second, &local);
    cached_second_ = second;
    cached_ = TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, 0};
  }
  TimeOfDay t = cached_;
  t.hundredth = static_cast<int>(tick % 1'000'000 / kMicrosPerHundredth);
  return t;
}

int64_t WallClock::idle_limit(int64_t now) {
  if (!watched_) return Device::kNever;
  watched_ = false;
  return now + kTickMicros - host_realtime_micros() % kTickMicros;
}

void WallClock::wait_until(int64_t until, std::vector<pollfd>& fds) {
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

void VirtualClock::set(TimeOfDay t) {
  const int64_t wanted = ((t.hour * 60LL + t.minute) * 60 + t.second) * 100 + t.hundredth;
  day_offset_ = ((wanted - elapsed()) % kDay + kDay) % kDay;
}

void VirtualClock::advance_micros(int64_t us) { micros_ += us; }

}  // namespace platform
