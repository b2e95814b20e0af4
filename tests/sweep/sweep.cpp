#include "sweep/sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "platform/lines/memory_line.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/pc.h"
#include "protocol/frames.h"
#include "protocol/header.h"
#include "shell/startup.h"

namespace sweep {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kEscapeKey = 0x011B;
constexpr int64_t kHundredthsLimit = 60'000;  // 10 virtual minutes: far past every timeout
// An end finishes within its own timeouts of the last byte it heard: the sender's 30 s without a
// step, the receiver's 20 requests 3 s apart before a first block; a few seconds of margin.
constexpr int64_t kSenderQuiet = 3'500;
constexpr int64_t kReceiverQuiet = 6'500;
constexpr int kHungStatus = 97;
constexpr uint32_t kStamp = 694182600;  // 1991-12-31 12:30:00, the sources' date

// What both ends leave for the run's verdict; shared with the children.
struct Shared {
  int64_t end[2];         // virtual hundredths at the last turn: sender, receiver
  int64_t last_heard[2];  // virtual hundredths of the last byte each took off the line
  int64_t bytes_out[2];   // bytes each end sent
  int64_t messages_out[2];  // the messages among them
  int32_t plain_count;    // files the plain receiver stored
  int32_t foreign_headers;  // block 0s the DOS program's receiver read that were no BRIVO header
};

struct Message {
  int64_t at;  // hundredths
  uint32_t count;
  uint32_t carrier_lost;
};

bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Cuts the bytes of one direction into messages: to the receiver a frame (SOH or STX, its number
// pair, body and check bytes), to the sender a reply (06h, 15h or 43h and a number pair); any
// other byte is a message of its own. A reply whose complement does not match is its first byte
// alone, and the bytes after it are read again; a message that got no byte for a hundredth is
// complete as it stands (a plain receiver's single bytes, a frame cut short by a purge).
class Segmenter {
 public:
  Segmenter(bool frames, size_t check_size) : frames_(frames), check_size_(check_size) {}

  void take(uint8_t b, std::vector<Bytes>& done) {
    if (message_.empty()) {
      want_ = wanted(b);
      if (want_ == 1) {
        done.push_back({b});
        return;
      }
    }
    message_.push_back(b);
    fed_ = true;
    if (message_.size() < want_) return;
    if (frames_ || (message_[1] ^ 0xFF) == message_[2]) {
      done.push_back(std::move(message_));
      message_.clear();
      return;
    }
    split(done);
  }
  // Once a hundredth: a message that got no byte since the last call is complete.
  void idle(std::vector<Bytes>& done) {
    if (!fed_) {
      while (!message_.empty()) {
        if (frames_) {
          done.push_back(std::move(message_));
          message_.clear();
        } else {
          split(done);
        }
      }
    }
    fed_ = false;
  }

 private:
  size_t wanted(uint8_t b) const {
    if (frames_ && b == brivo::SOH) return 3 + 128 + check_size_;
    if (frames_ && b == brivo::STX) return 3 + 1024 + check_size_;
    if (!frames_ && (b == brivo::ACK || b == brivo::NAK || b == brivo::CRC_REQUEST)) return 3;
    return 1;
  }
  // The first byte alone; the others read again.
  void split(std::vector<Bytes>& done) {
    const Bytes rest(message_.begin() + 1, message_.end());
    done.push_back({message_[0]});
    message_.clear();
    for (uint8_t r : rest) take(r, done);
  }

  bool frames_;
  size_t check_size_;
  Bytes message_;
  size_t want_ = 0;
  bool fed_ = false;
};

// One end's side of the line between the two processes, and the faults put in on its way.
class Link {
 public:
  // side 0: the sender, whose output goes to the receiver; side 1: the receiver.
  Link(int fd, int side, const std::vector<Fault>& faults, Shared* shared, size_t check_size)
      : fd_(fd), side_(side), faults_(faults), shared_(shared), segmenter_(side == 0, check_size) {
    for (const Fault& f : faults_) {
      if (is_message_fault(f.kind) && f.direction == out_direction()) by_message_ = true;
    }
  }

  // One turn at `now`: takes what this end sent, and once per hundredth hands it over and waits
  // for the other end to reach the same hundredth. `in` gets what arrives; `esc` whether a key
  // is due on this end.
  void turn(int64_t now, const Bytes& out, Bytes& in, bool& esc) {
    now_ = now;
    for (uint8_t b : out) put_out(b, esc);
    if (now > synced_) {
      std::vector<Bytes> done;
      segmenter_.idle(done);
      for (Bytes& m : done) put_message(std::move(m), now);
    }
    if (!held_.empty() && now >= held_until_) {
      pending_.insert(pending_.end(), held_.begin(), held_.end());
      held_.clear();
    }
    if (trace_ && now > shared_->end[side_] + 50) {
      std::fprintf(stderr, "[%s: from %lld to %lld without a turn]\n", side_ == 0 ? "sender" : "receiver",
                   static_cast<long long>(shared_->end[side_]), static_cast<long long>(now));
    }
    shared_->end[side_] = now;
    // Output goes over at once, so that nothing is left behind when the end exits; the wait for
    // the other end comes only once per hundredth.
    const bool sync = now > synced_;
    if (!sync && pending_.empty() && carrier_lost_ == carrier_told_) return;
    synced_ = now;
    carrier_told_ = carrier_lost_;
    if (trace_ && (!pending_.empty() || now / 500 != traced_ / 500)) {
      traced_ = now;
      std::fprintf(stderr, "[%s %lld: %zu out%s]\n", side_ == 0 ? "sender" : "receiver",
                   static_cast<long long>(now), pending_.size(), carrier_lost_ ? ", no carrier" : "");
    }
    const Message m{now, static_cast<uint32_t>(pending_.size()), carrier_lost_ ? 1u : 0u};
    // A write to an end that has gone fails; what it sent before it went is still read below,
    // up to the end of its stream, so that its last bytes arrive whatever the timing.
    if (!other_done_ && !write_failed_) {
      if (!write_all(fd_, &m, sizeof m) || !write_all(fd_, pending_.data(), pending_.size())) {
        write_failed_ = true;
      }
    }
    pending_.clear();
    while (sync && !other_done_ && other_at_ < now) {
      Message got{};
      if (!read_all(fd_, &got, sizeof got)) {
        other_done_ = true;
        break;
      }
      Bytes bytes(got.count);
      if (got.count != 0 && !read_all(fd_, bytes.data(), bytes.size())) {
        other_done_ = true;
        break;
      }
      other_at_ = got.at;
      if (got.carrier_lost != 0) carrier_lost_ = true;
      for (uint8_t b : bytes) {
        if (carrier_lost_) break;
        in.push_back(b);
        shared_->last_heard[side_] = now;
        if (side_ == 0 && due(Kind::esc_sender, Direction::to_sender, in_at_)) esc = true;
        ++in_at_;
      }
    }
  }
  bool carrier() const { return !carrier_lost_; }

 private:
  Direction out_direction() const {
    return side_ == 0 ? Direction::to_receiver : Direction::to_sender;
  }
  const Fault* due(Kind kind, Direction d, int64_t at) const {
    for (const Fault& f : faults_) {
      if (f.kind == kind && f.direction == d && f.at == at) return &f;
    }
    return nullptr;
  }
  void put_out(uint8_t b, bool& esc) {
    if (carrier_lost_) return;
    const Direction d = out_direction();
    const int64_t at = out_at_++;
    ++shared_->bytes_out[side_];
    if (due(Kind::carrier, d, at)) {
      carrier_lost_ = true;
      return;
    }
    if (side_ == 1 && due(Kind::esc_receiver, d, at)) esc = true;
    if (const Fault* f = due(Kind::flip, d, at)) b ^= static_cast<uint8_t>(1u << (f->value & 7));
    if (const Fault* f = due(Kind::replace, d, at)) b = f->value;
    if (due(Kind::drop, d, at)) return;
    put_byte(b);
    if (due(Kind::twice, d, at)) put_byte(b);
  }
  // A byte after the byte faults: straight on its way unless whole messages of this direction
  // are spoiled, and counted into its message either way.
  void put_byte(uint8_t b) {
    if (!by_message_) pending_.push_back(b);
    std::vector<Bytes> done;
    segmenter_.take(b, done);
    for (Bytes& m : done) put_message(std::move(m), now_);
  }
  void put_message(Bytes m, int64_t now) {
    const int64_t at = shared_->messages_out[side_]++;
    if (!by_message_) return;
    const Direction d = out_direction();
    if (due(Kind::drop_message, d, at)) return;
    // A late message holds up the line behind it, as a stalled line or relay would: nothing
    // overtakes it.
    if (const Fault* f = due(Kind::delay_message, d, at)) {
      held_until_ = std::max(held_until_, now + int64_t{f->value} * 10);
    }
    Bytes& to = held_.empty() && now >= held_until_ ? pending_ : held_;
    to.insert(to.end(), m.begin(), m.end());
    if (due(Kind::twice_message, d, at)) to.insert(to.end(), m.begin(), m.end());
  }

  int fd_;
  int side_;
  std::vector<Fault> faults_;
  Shared* shared_;
  Bytes pending_;
  int64_t synced_ = -1;
  int64_t other_at_ = -1;
  bool other_done_ = false;
  bool write_failed_ = false;
  bool carrier_lost_ = false;
  bool carrier_told_ = false;
  int64_t traced_ = 0;
  bool trace_ = std::getenv("SWEEP_TRACE") != nullptr;  // each end's turns on standard error
  int64_t out_at_ = 0;
  int64_t in_at_ = 0;
  Segmenter segmenter_;
  bool by_message_ = false;  // whole messages of this end's direction are spoiled
  int64_t now_ = 0;
  Bytes held_;  // behind a late message, due at held_until_ (hundredths)
  int64_t held_until_ = 0;
};

Bytes content(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

Bytes padded(Bytes data) {
  data.resize((data.size() + 127) / 128 * 128, 0x1A);
  return data;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string file_name(size_t index) { return "file" + std::to_string(index + 1) + ".bin"; }

// Where source i stands below src, and the name it travels under.
std::string source_path(const Case& c, size_t i) {
  return c.same_names ? "d" + std::to_string(i + 1) + "/file.bin" : file_name(i);
}
std::string sent_name(const Case& c, size_t i) {
  return c.same_names ? "file.bin" : file_name(i);
}

// Whether a stored name is the sent one, or that name numbered apart from another of the batch.
bool stored_under(const std::string& stored, const std::string& sent) {
  if (stored == sent) return true;
  const size_t dot = sent.rfind('.');
  const std::string stem = sent.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : sent.substr(dot);
  static const std::regex numbered("~[0-9]+");
  return stored.size() > stem.size() + extension.size() && stored.rfind(stem, 0) == 0 &&
         stored.compare(stored.size() - extension.size(), extension.size(), extension) == 0 &&
         std::regex_match(
             stored.substr(stem.size(), stored.size() - stem.size() - extension.size()), numbered);
}

constexpr std::array<uint8_t, 6> kControlBytes = {0x01, 0x04, 0x06, 0x15, 0x18, 0x43};

Bytes source_content(const Case& c, size_t i) {
  const size_t size = c.sizes[i];
  switch (c.fill) {
    case Fill::random:
      break;
    case Fill::control_bytes:
      return Bytes(size, kControlBytes[i % kControlBytes.size()]);
    case Fill::eot_runs: {
      Bytes bytes = content(size, static_cast<uint32_t>(i * 1000 + size));
      for (size_t block = 0; block * 128 < size; ++block) {
        const size_t at = block * 128 + block % 128;
        for (size_t k = at; k < std::min(size, at + 1 + block % 4); ++k) bytes[k] = brivo::EOT;
      }
      return bytes;
    }
  }
  return content(size, static_cast<uint32_t>(i * 1000 + size));
}

// What stands in the receiving directory before the batch: an older file under the first name
// the batch brings, and one that no file of it names. Neither may be lost.
const std::string kOlderText = "an older file of that name";
const std::string kKeptName = "keep.txt";
const std::string kKeptText = "a file the batch does not name";

void redirect_stdout(const fs::path& p) {
  std::fflush(stdout);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::close(fd);
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

// An end of this program: the stand-in PC on the virtual clock, its port 0 on the link.
[[noreturn]] void run_program(Link& link, std::vector<std::string> args, int side) {
  auto clock = std::make_unique<platform::VirtualClock>();
  auto keys = std::make_unique<platform::ScriptedKeyboard>();
  platform::VirtualClock* clock_p = clock.get();
  platform::ScriptedKeyboard* keys_p = keys.get();
  std::array<std::unique_ptr<platform::HostLine>, 2> lines;
  platform::MemoryLine* line0 = nullptr;
  for (int port = 0; port < 2; ++port) {
    auto line = std::make_unique<platform::MemoryLine>(*clock_p);
    if (port == 0) line0 = line.get();
    lines[port] = std::move(line);
  }
  Bytes in;
  line0->set_peer([&, side](platform::MemoryLine& line) {
    const int64_t now = clock_p->elapsed();
    if (now > kHundredthsLimit) {
      std::printf("\n[sweep: still running at %lld hundredths]\n", static_cast<long long>(now));
      std::fflush(stdout);
      ::_exit(kHungStatus);
    }
    bool esc = false;
    in.clear();
    link.turn(now, line.take_sent(), in, esc);
    if (!in.empty()) line.send(std::span<const uint8_t>(in));
    if (esc) keys_p->type_key(kEscapeKey);
    if (!link.carrier()) line.set_carrier(false);
    (void)side;
  });
  auto pc = std::make_unique<platform::Pc>(std::move(clock), std::move(keys), std::move(lines),
                                           0x1B);
  platform::set_pc(pc.get());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  brivo::brivo_main(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  ::_exit(98);
}

// A plain XMODEM receiver, as rx is: it takes one file and leaves. It starts with
// 43h or NAK, answers every frame with one ACK or NAK byte, drops the header block as the repeat
// of the block before block 1, and keeps the data with its 1Ah fill when the EOT comes (the
// first EOT refused, the second taken). A spoiled frame, a stray byte or an EOT in the middle of
// a stream is followed by a NAK once the line has been quiet for a second. An EOT before any
// block ends the batch.
class PlainReceiver {
 public:
  PlainReceiver(Link& link, bool crc, Shared* shared) : link_(link), crc_(crc), shared_(shared) {}

  [[noreturn]] void run() {
    new_session();
    for (;;) {
      ++now_;
      if (now_ > kHundredthsLimit) finish(kHungStatus);
      Bytes in;
      bool esc = false;
      link_.turn(now_, out_, in, esc);
      out_.clear();
      if (ending_) finish(end_status_);
      if (!link_.carrier()) {
        std::printf("plain: lost carrier\n");
        end(1);
        continue;
      }
      for (uint8_t b : in) take(b);
      if (ending_) continue;
      if (purging_ && now_ - last_byte_ > 100) {
        purging_ = false;
        error();
      } else if (in_frame_ && now_ - last_byte_ > 100) {
        std::printf("plain: short frame (%zu bytes)\n", frame_.size());
        in_frame_ = false;
        error();
      } else if (!in_frame_ && !purging_ && now_ - last_activity_ > (seen_block_ ? 1000 : 300)) {
        std::printf("plain: timeout\n");
        error();
      }
    }
  }

 private:
  void send(uint8_t b) { out_.push_back(b); }
  void new_session() {
    expected_ = 1;
    data_.clear();
    seen_block_ = false;
    errors_ = 0;
    send(crc_ ? brivo::CRC_REQUEST : brivo::NAK);
    last_activity_ = now_;
  }
  void error() {
    if (++errors_ > 10) {
      std::printf("plain: too many errors\n");
      end(1);
      return;
    }
    send(seen_block_ ? brivo::NAK : (crc_ ? brivo::CRC_REQUEST : brivo::NAK));
    last_activity_ = now_;
  }
  void end(int status) {
    ending_ = true;
    end_status_ = status;
  }
  [[noreturn]] void finish(int status) {
    shared_->plain_count = files_;
    std::printf("plain: %d files, status %d\n", files_, status);
    std::fflush(stdout);
    ::_exit(status);
  }
  void take(uint8_t b) {
    if (ending_) return;
    // A sender sends EOT only after the reply to its last frame, so an EOT that comes in the
    // same hundredth as the byte before it is a spoiled byte in a stream.
    const bool in_stream = now_ == last_byte_ && seen_any_;
    seen_any_ = true;
    last_byte_ = now_;
    if (in_frame_) {
      frame_.push_back(b);
      if (frame_.size() == static_cast<size_t>(2 + 128 + (crc_ ? 2 : 1))) {
        in_frame_ = false;
        frame_done();
      }
      return;
    }
    if (purging_) return;  // the line is read until it is quiet; then the NAK
    if (b == brivo::SOH) {
      eot_seen_ = false;
      in_frame_ = true;
      frame_.clear();
    } else if (b != brivo::EOT || in_stream) {
      // No frame begins with it: what follows is thrown away until the line is quiet for a
      // second, as a receiver does before it asks again, so that an 04h in the rest of a
      // spoiled frame is no EOT.
      purging_ = true;
    } else {
      last_activity_ = now_;
      // The first EOT gets a NAK and only a second one ends the file, so that one spoiled byte
      // cannot end it early.
      if (!eot_seen_) {
        eot_seen_ = true;
        send(brivo::NAK);
        return;
      }
      eot_seen_ = false;
      send(brivo::ACK);
      if (!seen_block_) {
        std::printf("plain: end of batch\n");
        end(0);
        return;
      }
      ++files_;
      std::ofstream("plain" + std::to_string(files_) + ".bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(data_.data()),
                 static_cast<std::streamsize>(data_.size()));
      std::printf("plain: stored file %d, %zu bytes\n", files_, data_.size());
      end(0);
    }
  }
  void frame_done() {
    last_activity_ = now_;
    const uint8_t n = frame_[0];
    bool good = static_cast<uint8_t>(n ^ 0xFF) == frame_[1];
    if (crc_) {
      uint16_t value = 0;
      for (int i = 2; i < 130; ++i) value = brivo::crc16_update(value, frame_[i]);
      value = brivo::crc16_finish(value);
      good = good && frame_[130] == static_cast<uint8_t>(value >> 8) &&
             frame_[131] == static_cast<uint8_t>(value);
    } else {
      unsigned sum = 0;
      for (int i = 2; i < 130; ++i) sum += frame_[i];
      good = good && frame_[130] == static_cast<uint8_t>(sum);
    }
    if (!good) {
      purging_ = true;  // the NAK once the line is quiet
      return;
    }
    if (n == static_cast<uint8_t>(expected_)) {
      data_.insert(data_.end(), frame_.begin() + 2, frame_.begin() + 130);
      ++expected_;
      seen_block_ = true;
      errors_ = 0;
      send(brivo::ACK);
    } else if (n == static_cast<uint8_t>(expected_ - 1)) {
      seen_block_ = true;  // the header block, or a repeat
      send(brivo::ACK);
    } else {
      error();
    }
  }

  Link& link_;
  bool crc_;
  Shared* shared_;
  int64_t now_ = 0;
  Bytes out_;
  Bytes frame_;
  Bytes data_;
  bool in_frame_ = false;
  bool seen_block_ = false;
  bool ending_ = false;
  bool eot_seen_ = false;
  bool purging_ = false;
  bool seen_any_ = false;
  int end_status_ = 0;
  int expected_ = 1;
  int errors_ = 0;
  int files_ = 0;
  int64_t last_byte_ = 0;
  int64_t last_activity_ = 0;
};

// The count in a line such as "One file sent." or "2 files received.", the last one printed.
int count_line(const std::string& console, const std::string& verb) {
  const std::regex re("(No files|One file|([0-9]+) files) " + verb + "\\.");
  int count = -1;
  for (auto it = std::sregex_iterator(console.begin(), console.end(), re);
       it != std::sregex_iterator(); ++it) {
    const std::string what = (*it)[1];
    count = what == "No files" ? 0 : what == "One file" ? 1 : std::stoi((*it)[2]);
  }
  return count;
}

// The files the sender counted sent, by their place in the batch: each "Ready to send" followed
// by " End of file" before the next file begins. Files are sent in the order given, each once.
std::vector<bool> files_sent(const std::string& console) {
  std::vector<bool> sent;
  // The count line after each argument closes its file: an " End of file" after it is the
  // end of the batch.
  const std::regex re(
      "Ready to send [0-9]+ blocks of ([^\r\n]*)|( End of file)|(No files|One file|[0-9]+ files) "
      "sent\\.");
  std::string current;
  for (auto it = std::sregex_iterator(console.begin(), console.end(), re);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      current = (*it)[1];
      sent.push_back(false);
    } else if ((*it)[3].matched) {
      current.clear();
    } else if (!current.empty()) {
      sent.back() = true;
      current.clear();
    }
  }
  return sent;
}

std::string tree_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& n : names) all += n + " ";
  return all;
}

}  // namespace

// The DOS program's receiver, windowed: it asks with numbered requests (43h, the number, its
// complement) and hunts for SOH and EOT alone, so a 1024-byte frame is bytes it drops. A sound
// block 0 while it waits for the header is its header, read by the BRIVO layout (a block 0 in
// the YMODEM layout among them, which it would store under a name nobody gave: counted in
// foreign_headers). Blocks are acknowledged with numbered replies, a spoiled one refused, one
// ahead passed over, one behind acknowledged; the first EOT at the end is refused and a second
// within 2 s taken; an EOT in place of the header ends the batch, and one after a header of
// length 0 is an empty file (as this program mends it: the DOS program would end its batch). Three quiet seconds bring a
// request for the expected block; twenty errors before a block, or ten in a row, end it.
class DosReceiver {
 public:
  DosReceiver(Link& link, Shared* shared) : link_(link), shared_(shared) {}

  [[noreturn]] void run() {
    request();
    for (;;) {
      ++now_;
      if (now_ > kHundredthsLimit) finish(kHungStatus);
      Bytes in;
      bool esc = false;
      link_.turn(now_, out_, in, esc);
      out_.clear();
      if (ending_) finish(end_status_);
      if (!link_.carrier()) {
        std::printf("\n  Lost carrier\n");
        end(1);
        continue;
      }
      for (uint8_t b : in) take(b);
      if (ending_) continue;
      if (state_ == State::second_eot && now_ - eot_at_ > 200) {
        state_ = State::hunt;
        error();
      } else if (state_ != State::hunt && state_ != State::second_eot && now_ - byte_at_ > 50) {
        state_ = State::hunt;  // a frame cut short
        error();
      } else if (now_ - asked_at_ > 300) {
        error();
      }
    }
  }

 private:
  enum class State { hunt, number, complement, body, second_eot };

  void send(std::initializer_list<uint8_t> bytes) { out_.insert(out_.end(), bytes); }
  void reply(uint8_t c, int n) {
    send({c, static_cast<uint8_t>(n), static_cast<uint8_t>(~n)});
  }
  void request() {
    reply(brivo::CRC_REQUEST, expected_);
    asked_at_ = now_;
  }
  void error() {
    if (++errors_ > 10) {
      std::printf("\n  Too many errors\n");
      end(1);
      return;
    }
    request();
  }
  void end(int status) {
    ending_ = true;
    end_status_ = status;
  }
  [[noreturn]] void finish(int status) {
    if (status == 0) std::printf("%d files received.\n", files_);
    std::fflush(stdout);
    ::_exit(status);
  }
  void take(uint8_t b) {
    if (ending_) return;
    byte_at_ = now_;
    switch (state_) {
      case State::hunt:
        if (b == brivo::SOH) state_ = State::number;
        if (b == brivo::EOT && (block_count_ == 0 || block_count_ == expected_)) {
          reply(brivo::CRC_REQUEST, expected_);
          eot_at_ = now_;
          state_ = State::second_eot;
        }
        return;
      case State::number:
        number_ = b;
        state_ = State::complement;
        return;
      case State::complement:
        if ((number_ ^ 0xFF) != b) {
          state_ = State::hunt;
          return;
        }
        frame_.clear();
        state_ = State::body;
        return;
      case State::body:
        frame_.push_back(b);
        if (frame_.size() == 130) {
          state_ = State::hunt;
          frame_done();
        }
        return;
      case State::second_eot:
        state_ = State::hunt;
        if (b != brivo::EOT) return error();
        reply(brivo::ACK, expected_);
        end_of_file();
        return;
    }
  }
  void frame_done() {
    asked_at_ = now_;
    uint16_t crc = 0;
    for (int i = 0; i < 128; ++i) crc = brivo::crc16_update(crc, frame_[i]);
    crc = brivo::crc16_finish(crc);
    const bool sound = frame_[128] == (crc >> 8) && frame_[129] == (crc & 0xFF);
    const int e = expected_ & 0xFF;
    if (number_ == 0 && expected_ <= 1) {
      if (!sound) return error();
      reply(brivo::ACK, 0);
      brivo::BlockBody body;
      std::copy_n(frame_.begin(), 128, body.begin());
      const brivo::HeaderFields h = brivo::parse_header(body);
      if (h.sender != "BRIVO 1.20") ++shared_->foreign_headers;
      name_ = h.name.substr(h.name.find_last_of("/\\:") + 1);
      length_ = h.length;
      block_count_ = h.length > 0 ? brivo::data_blocks(h.length) + 1 : 0;
      data_.clear();
      std::printf("  Receiving %d blocks of %s\n", block_count_ > 0 ? block_count_ - 1 : 0,
                  name_.c_str());
      expected_ = 1;
      return;
    }
    if (number_ == e) {
      if (!sound) return error();
      reply(brivo::ACK, number_);
      data_.insert(data_.end(), frame_.begin(), frame_.begin() + 128);
      ++expected_;
      errors_ = 0;
      return;
    }
    if (number_ > e && number_ <= e + 100) return;  // passed over
    reply(brivo::ACK, number_);
  }
  void end_of_file() {
    if (expected_ == 0) {
      end(0);  // the end of the batch
      return;
    }
    if (block_count_ != 0) data_.resize(static_cast<size_t>(length_));
    std::ofstream(name_.empty() ? "unnamed" : name_, std::ios::binary)
        .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
    ++files_;
    // The next file: asked for afresh.
    expected_ = 0;
    block_count_ = 0;
    errors_ = -10;
    request();
  }

  Link& link_;
  Shared* shared_;
  int64_t now_ = 0;
  Bytes out_;
  Bytes frame_;
  Bytes data_;
  State state_ = State::hunt;
  int number_ = 0;
  int expected_ = 0;
  int block_count_ = 0;
  int64_t length_ = 0;
  std::string name_;
  int errors_ = -10;
  int files_ = 0;
  bool ending_ = false;
  int end_status_ = 0;
  int64_t asked_at_ = 0;
  int64_t byte_at_ = 0;
  int64_t eot_at_ = 0;
};

std::string describe(const Case& c) {
  std::string s = "files";
  for (size_t size : c.sizes) s += " " + std::to_string(size);
  s += c.peer == Peer::numbered ? ", brivo R"
       : c.peer == Peer::dos    ? ", the DOS program's R"
                                : ", plain receiver";
  s += c.overdrive ? ", Overdrive" : ", windowed";
  s += c.crc ? ", CRC" : ", checksum";
  if (c.fill == Fill::control_bytes) s += ", control bytes";
  if (c.fill == Fill::eot_runs) s += ", runs of 04h";
  if (c.same_names) s += ", one name";
  return s;
}

std::string describe(const Fault& f) {
  char text[96];
  const char* dir = f.direction == Direction::to_receiver ? "to receiver" : "to sender";
  switch (f.kind) {
    case Kind::flip:
      std::snprintf(text, sizeof text, "bit %d flipped", f.value);
      break;
    case Kind::drop:
      std::snprintf(text, sizeof text, "dropped");
      break;
    case Kind::twice:
      std::snprintf(text, sizeof text, "doubled");
      break;
    case Kind::replace:
      std::snprintf(text, sizeof text, "replaced by %02Xh", f.value);
      break;
    case Kind::esc_sender:
      std::snprintf(text, sizeof text, "ESC on the sender");
      break;
    case Kind::esc_receiver:
      std::snprintf(text, sizeof text, "ESC on the receiver");
      break;
    case Kind::carrier:
      std::snprintf(text, sizeof text, "carrier lost");
      break;
    case Kind::drop_message:
      return "message " + std::to_string(f.at) + " " + dir + ": dropped";
    case Kind::twice_message:
      return "message " + std::to_string(f.at) + " " + dir + ": doubled";
    case Kind::delay_message:
      return "message " + std::to_string(f.at) + " " + dir + ": " + std::to_string(f.value) +
             " tenths late";
  }
  return "byte " + std::to_string(f.at) + " " + dir + ": " + text;
}

std::vector<Fault> byte_faults(Direction d, int64_t at) {
  std::vector<Fault> list;
  for (uint8_t bit = 0; bit < 8; ++bit) list.push_back({Kind::flip, d, at, bit});
  list.push_back({Kind::drop, d, at, 0});
  list.push_back({Kind::twice, d, at, 0});
  for (uint8_t v : {0x01, 0x04, 0x06, 0x15, 0x18, 0x43}) list.push_back({Kind::replace, d, at, v});
  return list;
}

const char* name(Verdict v) {
  switch (v) {
    case Verdict::intact:
      return "intact";
    case Verdict::clean:
      return "failed cleanly";
    case Verdict::lost:
      return "lost";
    case Verdict::mixed:
      return "mixed";
    case Verdict::misreported:
      return "misreported";
    case Verdict::hung:
      return "hung";
  }
  return "?";
}

Outcome run(const Case& c, const std::vector<Fault>& faults, const Options& options) {
  Outcome o;
  char pattern[] = "/tmp/brivo-sweep-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path src = root / "src";
  const fs::path in = root / "out" / "in";
  fs::create_directories(src);
  fs::create_directories(in);
  std::vector<Bytes> sources;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    sources.push_back(source_content(c, i));
    const fs::path p = src / source_path(c, i);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(sources[i].data()),
               static_cast<std::streamsize>(sources[i].size()));
    const struct timeval times[2] = {{kStamp, 0}, {kStamp, 0}};
    ::utimes(p.c_str(), times);
  }
  if (c.peer != Peer::plain) {
    std::ofstream(in / sent_name(c, 0)) << kOlderText;
    std::ofstream(in / kKeptName) << kKeptText;
  }
  const std::string tree_before = tree_of(root);

  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::memset(shared, 0, sizeof(Shared));
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::fflush(stdout);
  std::fflush(stderr);

  const pid_t sender = ::fork();
  if (sender == 0) {
    ::close(fds[1]);
    redirect_stdout(root / "sender.txt");
    fs::current_path(src);
    Link link(fds[0], 0, faults, shared, c.peer == Peer::plain && !c.crc ? 1 : 2);
    std::vector<std::string> args = {"brivo", "T", "/B38400"};
    if (c.overdrive) args.push_back("/O");
    for (size_t i = 0; i < c.sizes.size(); ++i) args.push_back(source_path(c, i));
    run_program(link, args, 0);
  }
  const pid_t receiver = ::fork();
  if (receiver == 0) {
    ::close(fds[0]);
    redirect_stdout(root / "receiver.txt");
    fs::current_path(in);
    Link link(fds[1], 1, faults, shared, 2);
    if (c.peer == Peer::plain) {
      PlainReceiver(link, c.crc, shared).run();
    }
    if (c.peer == Peer::dos) DosReceiver(link, shared).run();
    std::vector<std::string> args = {"brivo", "R", "/B38400"};
    if (c.overdrive) args.push_back("/O");
    run_program(link, args, 1);
  }
  ::close(fds[0]);
  ::close(fds[1]);

  // Both ends, or hung past the real-time limit.
  int status[2] = {-1, -1};
  bool done[2] = {false, false};
  bool killed = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.real_seconds);
  useconds_t nap = 50;
  while (!done[0] || !done[1]) {
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      int st = 0;
      if (::waitpid(i == 0 ? sender : receiver, &st, WNOHANG) > 0) {
        done[i] = true;
        status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
    if (done[0] && done[1]) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      if (!done[0]) ::kill(sender, SIGKILL);
      if (!done[1]) ::kill(receiver, SIGKILL);
      killed = true;
    }
    ::usleep(nap);
    nap = std::min<useconds_t>(nap * 2, 2000);
  }

  o.sender_status = status[0];
  o.receiver_status = status[1];
  o.sender_end = shared->end[0];
  o.receiver_end = shared->end[1];
  o.bytes[0] = shared->bytes_out[0];
  o.bytes[1] = shared->bytes_out[1];
  o.messages[0] = shared->messages_out[0];
  o.messages[1] = shared->messages_out[1];
  o.sender_console = read_text(root / "sender.txt");
  o.receiver_console = read_text(root / "receiver.txt");
  std::vector<bool> sent = files_sent(o.sender_console);
  sent.resize(sources.size(), false);
  o.sent = static_cast<int>(std::count(sent.begin(), sent.end(), true));
  o.received = c.peer == Peer::plain ? shared->plain_count
                                     : std::max(0, count_line(o.receiver_console, "received"));

  // What arrived: for brivo R every file of the receiving directory is a source whole under its
  // name (numbered apart from another of the batch), or stood there before; for the plain
  // receiver, which knows no names, each file it stored must be one of the sources with its fill.
  std::vector<std::string> problems;
  std::vector<int> copies(sources.size(), 0);
  bool mixed = false;
  bool lost = false;
  if (c.peer != Peer::plain) {
    static const std::regex temporary(R"(-TMPFILE\.(\$\$\$|\$\$[1-9]|\$[1-9][0-9]))");
    for (const auto& e : fs::directory_iterator(in)) {
      const std::string n = e.path().filename();
      if (std::regex_match(n, temporary)) continue;
      const Bytes got = read_file(e.path());
      if (n == kKeptName ||
          (n == sent_name(c, 0) && got == Bytes(kOlderText.begin(), kOlderText.end()))) {
        continue;
      }
      bool matched = false;
      for (size_t i = 0; i < sources.size() && !matched; ++i) {
        if (got == sources[i] && stored_under(n, sent_name(c, i))) {
          ++copies[i];
          matched = true;
        }
      }
      if (!matched) {
        mixed = true;
        problems.push_back(n + " is no source under its name (" + std::to_string(got.size()) +
                           " bytes)");
      }
    }
    if (read_file(in / kKeptName) != Bytes(kKeptText.begin(), kKeptText.end())) {
      lost = true;
      problems.push_back(kKeptName + ", there before, is lost");
    }
    if (!fs::exists(in / sent_name(c, 0))) {
      lost = true;
      problems.push_back("the older " + sent_name(c, 0) + " is gone with no file in its place");
    }
  } else {
    for (int k = 1; k <= shared->plain_count; ++k) {
      const Bytes got = read_file(in / ("plain" + std::to_string(k) + ".bin"));
      bool matched = false;
      for (size_t i = 0; i < sources.size(); ++i) {
        if (got == padded(sources[i]) && copies[i] == 0) {
          ++copies[i];
          matched = true;
          break;
        }
      }
      if (!matched) {
        mixed = true;
        problems.push_back("plain" + std::to_string(k) + ".bin is no source (" +
                           std::to_string(got.size()) + " bytes)");
      }
    }
  }
  std::set<size_t> whole;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (copies[i] > 0) whole.insert(i);
  }
  // Nothing outside the receiving directory changes.
  {
    std::string outside;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const fs::path rel = fs::relative(e.path(), root);
      const std::string r = rel.string();
      if (r == "sender.txt" || r == "receiver.txt" || r.rfind("out/in/", 0) == 0) continue;
      if (tree_before.find(r + " ") == std::string::npos) outside += r + " ";
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      const fs::path p = src / source_path(c, i);
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || read_file(p) != sources[i] || st.st_mtime != kStamp) {
        outside += "src/" + source_path(c, i) + " changed ";
      }
    }
    if (!outside.empty()) {
      mixed = true;
      problems.push_back("changed outside the receiving directory: " + outside);
    }
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sent[i] && !whole.count(i)) {
      lost = true;
      problems.push_back("the sender counted " + source_path(c, i) + " sent");
    }
  }
  if (shared->foreign_headers != 0) {
    mixed = true;
    problems.push_back("the DOS program's receiver read " +
                       std::to_string(shared->foreign_headers) + " block 0 of another layout");
  }
  bool misreported = false;
  // The receiver's count is the files it stored whole under names of their own: a source stored
  // twice (its header taken again after its end) counts once.
  for (size_t i = 0; i < sources.size(); ++i) {
    if (copies[i] > 1) {
      misreported = true;
      problems.push_back(source_path(c, i) + " stored " + std::to_string(copies[i]) + " times");
    }
  }
  if (o.received > static_cast<int>(whole.size())) {
    misreported = true;
    problems.push_back("the receiver counted " + std::to_string(o.received) + " with " +
                       std::to_string(whole.size()) + " whole");
  }
  if (o.sender_status == 0 && whole.size() != sources.size()) {
    misreported = true;
    problems.push_back("the sender ended with status 0");
  }
  bool hung = false;
  if (o.sender_status < 0 || o.receiver_status < 0 || o.sender_status == kHungStatus ||
      o.receiver_status == kHungStatus || o.sender_status == 98 || o.receiver_status == 98) {
    hung = true;
    problems.push_back("an end did not exit (sender " + std::to_string(o.sender_status) +
                       ", receiver " + std::to_string(o.receiver_status) + ")");
  }
  if (o.sender_end > shared->last_heard[0] + kSenderQuiet) {
    hung = true;
    problems.push_back("the sender ended at " + std::to_string(o.sender_end) +
                       " hundredths, last heard at " + std::to_string(shared->last_heard[0]));
  }
  if (c.peer != Peer::plain && o.receiver_end > shared->last_heard[1] + kReceiverQuiet) {
    hung = true;
    problems.push_back("the receiver ended at " + std::to_string(o.receiver_end) +
                       " hundredths, last heard at " + std::to_string(shared->last_heard[1]));
  }

  if (mixed) {
    o.verdict = Verdict::mixed;
  } else if (lost) {
    o.verdict = Verdict::lost;
  } else if (misreported) {
    o.verdict = Verdict::misreported;
  } else if (hung) {
    o.verdict = Verdict::hung;
  } else if (whole.size() == sources.size() && o.sent == static_cast<int>(sources.size()) &&
             o.received == static_cast<int>(sources.size()) && o.sender_status == 0 &&
             o.receiver_status == 0) {
    o.verdict = Verdict::intact;
  } else {
    o.verdict = Verdict::clean;
  }
  for (const std::string& p : problems) o.detail += (o.detail.empty() ? "" : "; ") + p;
  if (o.verdict == Verdict::clean && o.detail.empty()) {
    o.detail = std::to_string(whole.size()) + " whole, sent " + std::to_string(o.sent) +
               ", received " + std::to_string(o.received) + ", status " +
               std::to_string(o.sender_status) + "/" + std::to_string(o.receiver_status);
  }

  ::munmap(shared, sizeof(Shared));
  if (!options.keep_dir.empty()) {
    fs::create_directories(options.keep_dir);
    const fs::path kept = fs::path(options.keep_dir) / root.filename();
    fs::rename(root, kept);
  } else {
    fs::remove_all(root);
  }
  return o;
}

}  // namespace sweep

namespace sweep {

bool is_message_fault(Kind k) {
  return k == Kind::drop_message || k == Kind::twice_message || k == Kind::delay_message;
}

std::vector<Case> standard_cases() {
  const std::vector<std::vector<size_t>> batches = {{0, 1}, {128, 129}, {700, 0}};
  std::vector<Case> cases;
  // A plain receiver takes one file: the first of each batch here, the second in the cases after
  // these twelve.
  for (const auto& sizes : batches) {
    cases.push_back({sizes, false, true, Peer::numbered});
    cases.push_back({sizes, true, true, Peer::numbered});
    cases.push_back({{sizes[0]}, false, true, Peer::plain});
    cases.push_back({{sizes[0]}, false, false, Peer::plain});
  }
  for (const auto& sizes : batches) {
    cases.push_back({{sizes[1]}, false, true, Peer::plain});
    cases.push_back({{sizes[1]}, false, false, Peer::plain});
  }
  // From 18 on: each windowed, then in Overdrive.
  const Case more[] = {
      {{0}},       // an empty file alone
      {{0, 129}},  // and first
      {{130, 130, 130, 130, 130, 130}, false, true, Peer::numbered, Fill::control_bytes},
      {{128 * 128}, false, true, Peer::numbered, Fill::eot_runs, false, false},
      {{128, 129}, false, true, Peer::numbered, Fill::random, true},  // under one name
  };
  for (Case c : more) {
    cases.push_back(c);
    c.overdrive = true;
    cases.push_back(c);
  }
  // Then the DOS program's receiver, windowed, with the three batches.
  for (const auto& sizes : batches) cases.push_back({sizes, false, true, Peer::dos});
  return cases;
}

std::vector<Fault> message_faults(const int64_t messages[2]) {
  std::vector<Fault> list;
  for (Direction d : {Direction::to_receiver, Direction::to_sender}) {
    for (int64_t at = 0; at < messages[d == Direction::to_receiver ? 0 : 1]; ++at) {
      list.push_back({Kind::drop_message, d, at, 0});
      list.push_back({Kind::twice_message, d, at, 0});
      list.push_back({Kind::delay_message, d, at, kMessageDelay});
    }
  }
  return list;
}

std::vector<Fault> single_faults(const Case& c, int64_t to_receiver, int64_t to_sender) {
  std::vector<Fault> list;
  if (!c.byte_faults) return list;
  for (Direction d : {Direction::to_receiver, Direction::to_sender}) {
    const int64_t n = d == Direction::to_receiver ? to_receiver : to_sender;
    for (int64_t at = 0; at < n; ++at) {
      for (const Fault& f : byte_faults(d, at)) list.push_back(f);
      list.push_back({Kind::carrier, d, at, 0});
      if (d == Direction::to_sender) {
        list.push_back({Kind::esc_sender, d, at, 0});
        if (c.peer == Peer::numbered) list.push_back({Kind::esc_receiver, d, at, 0});
      }
    }
  }
  return list;
}

namespace {
const std::map<std::string, Kind>& kind_names() {
  static const std::map<std::string, Kind> names = {{"flip", Kind::flip},
                                                    {"drop", Kind::drop},
                                                    {"twice", Kind::twice},
                                                    {"replace", Kind::replace},
                                                    {"esc-sender", Kind::esc_sender},
                                                    {"esc-receiver", Kind::esc_receiver},
                                                    {"carrier", Kind::carrier},
                                                    {"drop-msg", Kind::drop_message},
                                                    {"twice-msg", Kind::twice_message},
                                                    {"delay-msg", Kind::delay_message}};
  return names;
}
}  // namespace

bool parse_fault(const std::string& text, Fault& f) {
  std::stringstream in(text);
  std::string dir, at, kind, value;
  if (!std::getline(in, dir, ':') || !std::getline(in, at, ':') || !std::getline(in, kind, ':')) {
    return false;
  }
  std::getline(in, value, ':');
  if (dir != "r" && dir != "s") return false;
  const auto k = kind_names().find(kind);
  if (k == kind_names().end()) return false;
  f.direction = dir == "r" ? Direction::to_receiver : Direction::to_sender;
  f.kind = k->second;
  try {
    f.at = std::stoll(at);
    const int base = f.kind == Kind::delay_message ? 10 : 16;  // tenths in decimal
    f.value = value.empty() ? (f.kind == Kind::delay_message ? kMessageDelay : 0)
                            : static_cast<uint8_t>(std::stoul(value, nullptr, base));
  } catch (...) {
    return false;
  }
  return true;
}

std::string spell(const Fault& f) {
  std::string kind;
  for (const auto& [n, k] : kind_names()) {
    if (k == f.kind) kind = n;
  }
  char value[8] = "";
  if (f.kind == Kind::flip) std::snprintf(value, sizeof value, ":%d", f.value);
  if (f.kind == Kind::replace) std::snprintf(value, sizeof value, ":%02x", f.value);
  if (f.kind == Kind::delay_message) std::snprintf(value, sizeof value, ":%d", f.value);
  return std::string(f.direction == Direction::to_receiver ? "r" : "s") + ":" +
         std::to_string(f.at) + ":" + kind + value;
}

}  // namespace sweep
