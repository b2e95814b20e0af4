// Time base: the time of day in hundredths of a second since midnight, deadlines and waits.
// Durations are tenths of a second, 0 to 3276.
#pragma once

#include <cstdint>

namespace brivo {

constexpr int32_t kOneDay = 8'640'000;
constexpr int32_t kHalfDay = 4'320'000;

int32_t timer_now();
int32_t timer_deadline(int16_t t);
// 1 when the deadline has been reached or passed, else 0.
int timer_expired(int32_t deadline);
void timer_wait(int16_t t);

}  // namespace brivo
