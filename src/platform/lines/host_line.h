// Host lines: what a serial port of the stand-in PC is wired to.
//
// A host line carries bytes both ways with buffers of its own, so that the drivers above it never
// make one system call per byte: received bytes are pulled from the host in blocks into a receive
// buffer, and bytes to send are queued in a bounded transmit buffer that is pushed to the host in
// blocks. Every operation returns at once; waiting is the machine's idle wait, which polls the
// descriptors a line hands it. A line that goes away (an unplugged adapter, a closed pty or
// connection) reports no carrier and swallows what is sent to it; it never makes anyone spin.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lines/line_time.h"
#include "platform/pc/device.h"

namespace platform {

struct LineSettings {
  long bps = 0;       // 0: leave the rate as it is
  int data_bits = 8;  // 5 to 8
  char parity = 'N';  // 'N', 'O', 'E', 'M' or 'S'
  int stop_bits = 1;  // 1 or 2
  bool operator==(const LineSettings&) const = default;
  // The bit times of a character in this format.
  int character_bits() const { return line_time::bits_per_character(data_bits, parity, stop_bits); }
};

struct ModemLines {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
};

class Machine;

// A line is a device of the machine: it may keep time (a paced line) and watches its descriptor.
class HostLine : public Device {
 public:
  virtual ~HostLine() = default;

  // The machine whose clock the line keeps time on and which it tells of its next event, and the
  // port's name for the line's own messages ("COM3"). A line never attached keeps time on the
  // host's monotonic clock.
  void install(Machine* machine, std::string port_name);
  const std::string& port_name() const { return port_name_; }
  // What follows the reason in the console line of a line that cannot be opened: for a line that
  // nothing in the environment chose, how to choose one (" (set BRIVO_COM3 to ...)"); else "".
  void set_open_hint(std::string hint) { open_hint_ = std::move(hint); }
  const std::string& open_hint() const { return open_hint_; }
  // The keys during a wait in open() for something outside the program (a tcp-listen line's
  // peer): the keyboard's descriptors and timed events end the wait's sleep, and after each wake
  // `leave` says whether the operator asked to leave the wait. Without them only a signal ends it.
  void set_wait_keys(Device* keyboard, std::function<bool()> leave) {
    wait_keyboard_ = keyboard;
    leave_wait_ = std::move(leave);
  }

  // The line as it was configured ("/dev/ttyUSB0", "tcp:host:port", ...).
  virtual std::string describe() const = 0;
  // Opens the line. On failure returns false with the reason, and the line stays closed.
  virtual bool open(std::string& reason) = 0;
  // Opens the line as its port is taken into use (a driver's initialisation): a line that cannot
  // be opened says why on the console ("- Can't open COM3 on ...") and counts as failed until it
  // opens. An open line stays as it is.
  void open_for_port(int com);
  // The port's line could not be opened the last time it was tried.
  bool open_failed() const { return open_failed_; }
  // Called with the line each time open_for_port opens it.
  void set_open_hook(std::function<void(HostLine&)> hook) { open_hook_ = std::move(hook); }
  // Whether the open line is the device behind a descriptor of the process (its terminal).
  virtual bool same_device_as(int /*fd*/) const { return false; }
  // A device to open when the line's own cannot be opened; lines that are no device ignore it.
  virtual void set_fallback(std::string /*path*/) {}
  // Closes the line, restoring whatever it changed on the host. Closing a closed line is harmless.
  virtual void close() = 0;
  virtual bool is_open() const = 0;

  // Receiving. available() pulls what the host has ready without blocking.
  virtual size_t available() = 0;
  virtual int peek() = 0;  // the next received byte, or -1
  virtual int get() = 0;   // takes the next received byte, or -1
  virtual void purge_input() = 0;

  // Transmitting. put() queues a byte; the caller checks room() first. On a line that has gone
  // away queued bytes are dropped, so room() never stays 0.
  virtual size_t room() = 0;
  virtual void put(uint8_t byte) = 0;
  // Moves queued bytes to the host as far as it takes them, without blocking.
  virtual void pump() = 0;
  // True when everything queued has been handed to the host. Asks nothing of the host: callers
  // pump first when they want the answer to be current.
  virtual bool output_empty() = 0;
  virtual void purge_output() = 0;
  // The program has something else to see to (a key waits, carrier is gone): output that the
  // host holds up is given up at once, so that the program's loop comes round to it; what it
  // sends next is held as before. See FdLine.
  virtual void end_hold() {}
  // True while the host holds up output that is due: room comes only when the host takes bytes
  // again or the hold ends, and either wakes the machine.
  virtual bool held() const { return false; }
  // Whether the program sees the output side itself (room, an empty buffer, a hold), as a
  // resident driver's program does, so that a change of it is news that ends an idle wait. A
  // UART in between shows it only through THR, and watches it only while THR's byte waits for
  // room.
  void set_output_watched(bool on) { output_watched_ = on; }
  bool output_watched() const { return output_watched_; }

  // Carrier: DCD of a device, the other end of a pty or a connection being there.
  virtual bool carrier() = 0;

  // What a driver's status request reports, found in one call: the program asks for it with
  // every byte. `input`: available() > 0 and carrier(); without it the host is not asked about
  // input and both read false.
  struct Status {
    bool data_ready = false;
    bool room = false;          // room() > 0
    bool output_empty = false;  // output_empty()
    bool carrier = false;
  };
  virtual Status status(bool input);
  // Received bytes already taken from the host and not yet read. Asks nothing of the host.
  virtual size_t buffered() const { return 0; }
  // When the host was last found holding no input before the bytes now buffered came: they came
  // after it (a UART counts their character times from then on). kNever: the line cannot tell.
  virtual int64_t input_since() const { return kNever; }
  virtual ModemLines modem_lines() = 0;
  // The rate an open line runs at of its own, before a port sets one, in bits per second: a
  // device's speed, a pty's. 0: it has none (a connection).
  virtual long own_rate() const { return 0; }
  virtual void set_settings(const LineSettings& settings) = 0;
  virtual void set_dtr(bool on) = 0;
  virtual void set_rts(bool on) = 0;

  // Device: adds the descriptors the idle wait should watch (input always, output while bytes are
  // queued), after handing the host what it can take.
  void add_poll(std::vector<pollfd>& fds) override = 0;

 protected:
  // The machine's time in microseconds.
  int64_t now() const;
  // When a deadline the program waits for passes first (Machine::program_deadline), or kNever.
  int64_t program_deadline() const;
  // The line's next event has moved to `at` or earlier.
  void schedule(int64_t at);
  // The line's next event has gone or moved later.
  void reschedule();
  // Prints a console line about this line ("- ..." or "+ ..."), once a run for each text.
  void say_once(const std::string& text);
  // Sleeps until `fd` is ready for `events`, or a key asks to leave (false). See set_wait_keys.
  bool wait_or_leave(int fd, short events);

 private:
  Machine* machine_ = nullptr;
  bool output_watched_ = true;
  std::string port_name_ = "COM";
  std::string open_hint_;
  bool open_failed_ = false;
  std::function<void(HostLine&)> open_hook_;
  Device* wait_keyboard_ = nullptr;
  std::function<bool()> leave_wait_;
  std::vector<std::string> said_;
};

// Makes the host line a configuration text names: a tty device path (with an optional ",local"
// suffix), "tcp:HOST:PORT" or "tcp-listen:[HOST:]PORT". Nothing is opened yet.
std::unique_ptr<HostLine> make_host_line(const std::string& wiring);

}  // namespace platform
