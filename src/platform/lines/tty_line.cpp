#include "platform/lines/tty_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/pc/signals.h"

namespace platform {

namespace {

struct Speed {
  long bps;
  speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},       {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

#ifdef CMSPAR
constexpr tcflag_t kMarkSpace = CMSPAR;
#else
constexpr tcflag_t kMarkSpace = 0;
#endif

struct Parity {
  char letter;
  tcflag_t bits;
};

// Stick parity: with CMSPAR, PARODD chooses mark and its absence space. A host without CMSPAR
// can do neither, and the line then goes without parity.
constexpr Parity kParities[] = {
    {'N', 0},
    {'E', PARENB},
    {'O', PARENB | PARODD},
    {'M', kMarkSpace != 0 ? PARENB | PARODD | kMarkSpace : 0},
    {'S', kMarkSpace != 0 ? PARENB | kMarkSpace : 0},
};

constexpr char kBusy[] = "busy: in use by another program";

// The longest close() waits for the device to send what it still holds before the old settings
// (perhaps another rate) come back.
constexpr std::chrono::milliseconds kDrainLimit{2000};

// How far apart two rates are, as a ratio of at least 1.
double rate_distance(long a, long b) {
  const double ratio = static_cast<double>(a) / static_cast<double>(b);
  return ratio >= 1 ? ratio : 1 / ratio;
}

// "8N1": data bits, parity letter, stop bits.
std::string format_name(int data_bits, char parity, int stop_bits) {
  return std::to_string(data_bits) +
         static_cast<char>(std::toupper(static_cast<unsigned char>(parity))) +
         std::to_string(stop_bits);
}

std::string format_of(const termios& tio) {
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  int bits = 8;
  for (int i = 0; i < 4; ++i) {
    if ((tio.c_cflag & CSIZE) == kSizes[i]) bits = 5 + i;
  }
  char parity = 'N';
  for (const Parity& p : kParities) {
    if (p.bits != 0 && (tio.c_cflag & (PARENB | PARODD | kMarkSpace)) == p.bits) parity = p.letter;
  }
  return format_name(bits, parity, (tio.c_cflag & CSTOPB) != 0 ? 2 : 1);
}

bool device_failed(int err) {
  return err == EIO || err == ENXIO || err == ENODEV;
}

}  // namespace

long bps_of(const termios& tio) {
  const speed_t code = cfgetospeed(&tio);
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.bps;
  }
  return 0;
}

void make_raw_line(termios& tio) {
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

speed_t speed_for_bps(long bps) {
  const Speed* best = &kSpeeds[0];
  for (const Speed& s : kSpeeds) {
    if (rate_distance(bps, s.bps) < rate_distance(bps, best->bps)) best = &s;
  }
  return best->code;
}

void apply_line_settings(termios& tio, const LineSettings& settings) {
  if (settings.bps > 0) {
    cfsetispeed(&tio, speed_for_bps(settings.bps));
    cfsetospeed(&tio, speed_for_bps(settings.bps));
  }
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | kMarkSpace);
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= kSizes[std::clamp(settings.data_bits, 5, 8) - 5];
  const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(settings.parity)));
  for (const Parity& p : kParities) {
    if (p.letter == parity) tio.c_cflag |= p.bits;
  }
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
}

bool TtyLine::open(std::string& reason) {
  if (is_open()) return true;
  if (open_device(path_, reason)) return true;
  std::string ignored;
  if (fallback_.empty() || !open_device(fallback_, ignored)) return false;
  path_ = fallback_;
  return true;
}

bool TtyLine::same_device_as(int other) const {
  struct stat mine {};
  struct stat theirs {};
  if (!is_open() || ::fstat(fd(), &mine) != 0 || ::fstat(other, &theirs) != 0) return false;
  if (!S_ISCHR(mine.st_mode) || !S_ISCHR(theirs.st_mode)) return false;
  if (mine.st_rdev == theirs.st_rdev) return true;
#ifdef TIOCGDEV
  // /dev/tty and /dev/console stand for another device: the kernel names the one behind them.
  unsigned int a = 0;
  unsigned int b = 0;
  return ::ioctl(fd(), TIOCGDEV, &a) == 0 && ::ioctl(other, TIOCGDEV, &b) == 0 && a == b;
#else
  return false;
#endif
}

bool TtyLine::open_device(const std::string& path, std::string& reason) {
  UniqueFd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    reason = errno == EBUSY ? kBusy : std::strerror(errno);
    return false;
  }
  if (::tcgetattr(fd.get(), &saved_) != 0) {
    reason = failure("not a serial device", errno);
    return false;
  }
  // TIOCEXCL does not stop a privileged opener; a lock that both sides take does.
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    reason = errno == EWOULDBLOCK ? kBusy : failure("can't lock the device", errno);
    return false;
  }
  termios raw = saved_;
  make_raw_line(raw);
  apply_line_settings(raw, settings_);
  if (::tcsetattr(fd.get(), TCSANOW, &raw) != 0) {
    reason = failure("can't make the line raw", errno);
    return false;
  }
  ::ioctl(fd.get(), TIOCEXCL);
  int bits = 0;
  has_modem_lines_ = ::ioctl(fd.get(), TIOCMGET, &bits) == 0;
  modem_query_.ask_soon();
  attach(std::move(fd));
  // A pty has no line and no modem lines behind it: the stand-in keeps its time, at the rate the
  // port is set to, or else at the pty's own speed, which whoever holds the master may have set.
  set_keeps_time(!has_modem_lines_);
  set_rate(settings_.bps > 0 && !has_modem_lines_ ? settings_.bps : bps_of(raw),
           settings_.character_bits());
  // Bytes come at the port's rate on both, so the program can be woken once for many of them.
  set_gathers_input(true);
  check_settings(settings_);
  restore_slot_ = register_restore(restore_on_signal, this);
  return true;
}

void TtyLine::check_settings(const LineSettings& wanted) {
  // A pty takes any rate, which the stand-in keeps, and no format matters on it.
  if (keeps_time()) return;
  termios now{};
  if (::tcgetattr(fd(), &now) != 0) return;
  const std::string where = port_name() + " on " + describe();
  const long got = bps_of(now);
  set_rate(got, wanted.character_bits());  // what a held line's bytes are lost at
  if (wanted.bps > 0 && got != 0 && got != wanted.bps) {
    say_once("- " + where + " can't run at " + std::to_string(wanted.bps) +
             " bps (the host has no such rate): " + std::to_string(got) + " bps instead");
  }
  const std::string asked = format_name(wanted.data_bits, wanted.parity, wanted.stop_bits);
  const std::string kept = format_of(now);
  const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(wanted.parity)));
  if (kMarkSpace == 0 && (parity == 'M' || parity == 'S')) {
    say_once("- " + where + " can't be set to " + asked +
             " (the host has no mark or space parity): " + kept + " instead");
  } else if (kept != asked) {
    say_once("- " + where + " can't be set to " + asked + " (the device refused it): " + kept +
             " instead");
  }
}

void TtyLine::restore_on_signal(void* self) {
  auto* line = static_cast<TtyLine*>(self);
  ::tcsetattr(line->fd(), TCSANOW, &line->saved_);
}

void TtyLine::close() {
  if (!is_open()) return;
  finish_output(kDrainLimit);
  if (!gone()) drain();
  unregister_restore(restore_slot_);
  restore_slot_ = -1;
  ::tcsetattr(fd(), TCSANOW, &saved_);
  ::ioctl(fd(), TIOCNXCL);
  ::flock(fd(), LOCK_UN);
  detach();
}

void TtyLine::drain() {
  // Restoring another rate while the device still sends would garble the last bytes, but a
  // stalled line must not hold the program: wait no longer than those bytes need, with a limit.
  termios now{};
  int pending = 0;
  if (::tcgetattr(fd(), &now) != 0 || ::ioctl(fd(), TIOCOUTQ, &pending) != 0 || pending <= 0) {
    return;
  }
  const long bps = std::max(bps_of(now), 50L);
  const int64_t character = line_time::character_nanos(bps, settings_.character_bits());
  const auto needed = std::chrono::milliseconds(50 + pending * character / 1'000'000);
  const auto deadline =
      std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(needed, kDrainLimit);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::ioctl(fd(), TIOCOUTQ, &pending) != 0 || pending <= 0) return;
  }
}

bool TtyLine::read_modem_bits(int& bits) {
  if (modem_query_.due()) {
    modem_bits_ok_ = ::ioctl(fd(), TIOCMGET, &modem_bits_) == 0;
    if (!modem_bits_ok_ && device_failed(errno)) go_away();
  }
  bits = modem_bits_;
  return modem_bits_ok_;
}

bool TtyLine::carrier() {
  if (local_ || !has_modem_lines_) return connection_up();
  if (!live() || hung_up()) return false;
  int bits = 0;
  return read_modem_bits(bits) && (bits & TIOCM_CAR) != 0;
}

ModemLines TtyLine::modem_lines() {
  if (local_ || !has_modem_lines_) {
    // The wiring of a null modem: the other side's DTR drives CTS, DSR and DCD alike.
    const bool on = carrier();
    return {.cts = on, .dsr = on, .ri = false, .dcd = on};
  }
  int bits = 0;
  if (!live() || hung_up() || !read_modem_bits(bits)) return {};
  return {.cts = (bits & TIOCM_CTS) != 0,
          .dsr = (bits & TIOCM_DSR) != 0,
          .ri = (bits & TIOCM_RNG) != 0,
          .dcd = (bits & TIOCM_CAR) != 0};
}

void TtyLine::set_settings(const LineSettings& settings) {
  // A rate of 0 keeps the one set before.
  settings_ = LineSettings{settings.bps > 0 ? settings.bps : settings_.bps, settings.data_bits,
                           settings.parity, settings.stop_bits};
  if (!live()) return;
  termios tio{};
  if (::tcgetattr(fd(), &tio) != 0) return;
  apply_line_settings(tio, settings);
  ::tcsetattr(fd(), TCSANOW, &tio);
  if (keeps_time())
    set_rate(settings_.bps > 0 ? settings_.bps : rate(), settings_.character_bits());
  check_settings(settings_);
}

void TtyLine::set_modem_bit(int bit, bool on) {
  if (!live()) return;
  ::ioctl(fd(), on ? TIOCMBIS : TIOCMBIC, &bit);
  modem_query_.ask_soon();  // a loop-back plug or a modem may answer the change at once
}

ssize_t TtyLine::host_read(uint8_t* data, size_t size) {
  return ::read(fd(), data, size);
}

ssize_t TtyLine::host_write(const uint8_t* data, size_t size) {
  return ::write(fd(), data, size);
}

void TtyLine::host_flush_input() {
  ::tcflush(fd(), TCIFLUSH);
}

void TtyLine::host_flush_output() {
  ::tcflush(fd(), TCOFLUSH);
}

}  // namespace platform
