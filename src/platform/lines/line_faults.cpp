#include "platform/lines/line_faults.h"

#include <algorithm>

namespace platform {

bool FaultSettings::any() const {
  return corrupt > 0 || drop > 0 || duplicate > 0 || (burst > 0 && burst_length > 0) ||
         garbage > 0 || corrupt_frame > 0 || (drop_from >= 0 && drop_count > 0);
}

LineFaults::LineFaults(const FaultSettings& settings, unsigned direction) : settings_(settings) {
  std::seed_seq seed{static_cast<uint32_t>(settings.seed),
                     static_cast<uint32_t>(settings.seed >> 32), static_cast<uint32_t>(direction)};
  random_.seed(seed);
}

double LineFaults::chance() {
  // The top 53 bits as a fraction: unlike the standard distributions, the same everywhere.
  return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

bool LineFaults::in_drop_range() const {
  const auto offset = static_cast<long long>(offset_);
  return settings_.drop_from >= 0 && offset >= settings_.drop_from &&
         offset - settings_.drop_from < settings_.drop_count;
}

void LineFaults::feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < size; ++i, ++offset_) {
    ++counts_.in;
    if (offset_ == 0) {
      for (size_t g = 0; g < settings_.garbage; ++g) out.push_back(noise_byte());
      counts_.garbage += settings_.garbage;
    }
    if (in_drop_range()) {
      ++counts_.dropped;
      continue;
    }
    random_faults(data[i], settings_.corrupt_frame > 0 ? held_ : out);
    settle_frame_start(out);
  }
}

void LineFaults::random_faults(uint8_t byte, std::vector<uint8_t>& out) {
  if (settings_.drop > 0 && chance() < settings_.drop) {
    ++counts_.dropped;
    return;
  }
  if (burst_left_ == 0 && settings_.burst > 0 && chance() < settings_.burst) {
    burst_left_ = settings_.burst_length;
  }
  if (burst_left_ > 0) {
    --burst_left_;
    byte = noise_byte();
    ++counts_.noise;
  } else if (settings_.corrupt > 0 && chance() < settings_.corrupt) {
    byte ^= static_cast<uint8_t>(1u << (random_() >> 61));
    ++counts_.corrupted;
  }
  out.push_back(byte);
  if (settings_.duplicate > 0 && chance() < settings_.duplicate) {
    out.push_back(byte);
    ++counts_.duplicated;
  }
}

void LineFaults::settle_frame_start(std::vector<uint8_t>& out) {
  size_t done = 0;
  // Passes held bytes on from `done` up to `end`, but for those released before.
  const auto emit = [&](size_t end) {
    for (size_t i = std::max(done, released_); i < end; ++i) out.push_back(held_[i]);
    done = end;
  };
  while (done < held_.size()) {
    const bool looking = frames_seen_ < settings_.corrupt_frame;
    if (!looking || held_[done] != kFrameStart) {
      emit(done + 1);
      continue;
    }
    if (held_.size() - done < 3) break;
    if ((held_[done + 1] ^ held_[done + 2]) != 0xFF) {
      emit(done + 1);
      continue;
    }
    // A block number followed by its complement: a frame starts here, and its number is no
    // frame start of its own. A released start is counted but can no longer be spoiled, which
    // the owner's longer wait for the one to spoil prevents.
    if (++frames_seen_ == settings_.corrupt_frame && done >= released_) {
      held_[done] = 0x00;
      ++counts_.corrupted;
    }
    emit(done + 3);
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(done));
  released_ = released_ > done ? released_ - done : 0;
}

void LineFaults::release(std::vector<uint8_t>& out) {
  out.insert(out.end(), held_.begin() + static_cast<std::ptrdiff_t>(released_), held_.end());
  released_ = held_.size();
}

}  // namespace platform
