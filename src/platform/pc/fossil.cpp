#include "platform/pc/fossil.h"

#include <cstdio>
#include <string>
#include <type_traits>

#include "platform/lines/tcp_line.h"

namespace platform {

namespace {

// Rate codes of function 00h, bits 7 to 5 of AL.
constexpr long kRates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
// Rate codes of the extended rate request (1Eh), for the rates above 38400; 0: no rate.
constexpr long kHighRates[8] = {57600, 115200, 0, 0, 0, 0, 0, 0};
constexpr char kParity[4] = {'N', 'O', 'N', 'E'};

LineSettings decode_settings(uint8_t al, const long (&rates)[8] = kRates) {
  LineSettings s;
  s.bps = rates[al >> 5];
  s.parity = kParity[(al >> 3) & 3];
  s.stop_bits = (al & 0x04) ? 2 : 1;
  s.data_bits = 5 + (al & 3);
  return s;
}

}  // namespace

FossilDriver::FossilDriver(Machine& machine, Console& console, std::array<HostLine*, 2> lines,
                           uint8_t highest_function)
    : machine_(machine), console_(console), lines_(lines), highest_function_(highest_function) {
  // The entry jumps over the header: JMP SHORT +7, four filler bytes, signature, highest function.
  const uint8_t header[9] = {0xEB, 0x07, 0x90, 0x90, 0x90, 0x90,
                             static_cast<uint8_t>(kSignature & 0xFF),
                             static_cast<uint8_t>(kSignature >> 8), highest_function};
  for (size_t port = 0; port < lines_.size(); ++port) {
    tcp_lines_[port] = dynamic_cast<TcpLine*>(lines_[port]);
  }
  entry_ = machine_.add_routine([this](Regs& regs) { dispatch(regs); }, header);
  machine_.set_vector(0x14, entry_);
}

FossilDriver::~FossilDriver() { machine_.remove_routine(entry_); }

HostLine* FossilDriver::line(uint16_t port) const { return port < 2 ? lines_[port] : nullptr; }

template <typename Line>
uint16_t FossilDriver::transmit_status(Line* line, uint16_t port) {
  // The program sends byte after byte and looks at the status between them (03h): after a
  // transmit, the input half is the one last found, and only the output half is new.
  uint16_t s = kAlwaysSet | last_input_status_[port];
  if constexpr (std::is_same_v<Line, TcpLine>) {
    // What FdLine::status(false) finds, through the line's inline calls.
    if (line->room() > 0) s |= kTxRoom;
    if (line->output_empty()) s |= kTxEmpty;
    return s;
  }
  const HostLine::Status now = line->status(false);
  if (now.room) s |= kTxRoom;
  if (now.output_empty) s |= kTxEmpty;
  return s;
}

template <typename Line>
uint16_t FossilDriver::status(Line* line, uint16_t port, bool usable) {
  uint16_t s = kAlwaysSet;
  if (!usable) return s | kTxRoom | kTxEmpty;
  if constexpr (std::is_same_v<Line, TcpLine>) {
    // Bytes already read from the connection are there to be received, and carrier stays with
    // them (TcpLine::carrier): neither the host nor the line needs asking until they are taken.
    // A hang-up behind them is found once they are.
    if (line->buffered() > 0) {
      last_input_status_[port] = kDataReady | kCarrier;
      return transmit_status(line, port);
    }
  }
  const HostLine::Status now = line->status(true);
  if (now.data_ready) s |= kDataReady;
  if (now.room) s |= kTxRoom;
  if (now.output_empty) s |= kTxEmpty;
  if (now.carrier) s |= kCarrier;
  last_input_status_[port] = s & (kDataReady | kCarrier);
  return s;
}

void FossilDriver::initialise(Regs& regs) {
  HostLine* l = line(regs.dx);
  if (l != nullptr) l->open_for_port(regs.dx + 3);
  regs.ax = kSignature;
  regs.set_bh(kRevision);
  regs.set_bl(highest_function_);
}

template <typename Line>
void FossilDriver::wait_on_output(Line* l) {
  // Neither a key nor a lost carrier may wait behind output the host holds up: the program's
  // loop is to see them, and what is held is given up (HostLine::end_hold).
  if (console_.key_ready() >= 0 || !l->carrier()) {
    l->end_hold();
    if (l->output_empty()) return;  // given up: room and an empty buffer are there at once
  }
  machine_.idle();
}

void FossilDriver::wait_for_room(TcpLine* l) {
  do {
    wait_on_output(l);
  } while (l->room() == 0);
}

inline bool FossilDriver::serve_at_once(TcpLine* l, uint16_t port, Regs& regs) {
  if (!l->is_open()) return false;
  switch (regs.ah()) {
    case 0x01:  // transmit, waiting for room as serve() would
      if (l->room() == 0) wait_for_room(l);
      l->put(regs.al());
      break;
    case 0x02:  // receive
      if (l->buffered() == 0) return false;
      regs.ax = static_cast<uint16_t>(l->get());
      looks_without_read_ = 0;
      machine_.note_activity();
      return true;
    case 0x03:  // status, while the program works through buffered input (no pump yet)
      if (l->buffered() == 0 || looks_without_read_ >= kLooksBeforePump) return false;
      ++looks_without_read_;
      last_input_status_[port] = kDataReady | kCarrier;
      break;
    default:
      return false;
  }
  regs.ax = transmit_status(l, port);
  machine_.note_activity();
  return true;
}

void FossilDriver::dispatch(Regs& regs) {
  if (regs.ah() > highest_function_) return;
  if (regs.dx < tcp_lines_.size() && tcp_lines_[regs.dx] != nullptr) {
    TcpLine* l = tcp_lines_[regs.dx];
    if (!serve_at_once(l, regs.dx, regs)) serve(l, regs.dx, regs);
  } else {
    serve(line(regs.dx), regs.dx < lines_.size() ? regs.dx : 0, regs);
  }
}

template <typename Line>
void FossilDriver::serve(Line* l, uint16_t port, Regs& regs) {
  const uint8_t function = regs.ah();
  const bool usable = l != nullptr && l->is_open();
  switch (function) {
    case 0x00:  // set rate and format
      if (usable) l->set_settings(decode_settings(regs.al()));
      regs.ax = status(l, port, usable);
      break;
    case 0x01:  // transmit, waiting for room
      if (usable) {
        while (l->room() == 0) wait_on_output(l);
        l->put(regs.al());
        regs.ax = transmit_status(l, port);
      } else {
        regs.ax = status(l, port, usable);
      }
      machine_.note_activity();
      break;
    case 0x02: {  // receive, waiting for a byte
      int byte = -1;
      if (usable) {
        while ((byte = l->get()) < 0 && l->carrier()) machine_.idle();
        if (byte < 0) byte = l->get();  // what came just before the line went
      }
      if (byte >= 0) {
        regs.ax = static_cast<uint16_t>(byte);
        looks_without_read_ = 0;
        machine_.note_activity();
      } else {
        regs.ax = 0x8000;  // nothing will come: the line is gone
      }
      break;
    }
    case 0x03:  // status
      // A status request is where queued output leaves in blocks, rather than a write per byte.
      // While the program works through input it has already been given, what it queues in
      // answer waits until it has caught up, or has looked a few times without reading: the
      // replies to blocks that came together then leave together.
      if (usable && (l->buffered() == 0 || ++looks_without_read_ > kLooksBeforePump)) l->pump();
      regs.ax = status(l, port, usable);
      if (regs.ax & kDataReady) {
        machine_.note_activity();
      } else {
        machine_.note_empty_poll();
      }
      break;
    case 0x04:  // initialise
      initialise(regs);
      break;
    case 0x05:  // deinitialise
      if (l != nullptr) l->close();
      break;
    case 0x06:  // DTR
      if (usable) l->set_dtr(regs.al() != 0);
      break;
    case 0x07:  // timer tick: INT 1Ch, 18.2 ticks a second, 55 ms each
      regs.set_al(0x1C);
      regs.set_ah(18);
      regs.dx = 55;
      break;
    case 0x08:  // flush output: wait until everything queued has gone
      while (usable && (l->pump(), !l->output_empty())) wait_on_output(l);
      break;
    case 0x09:  // purge output
      if (usable) l->purge_output();
      break;
    case 0x0A:  // purge input
      if (usable) l->purge_input();
      break;
    case 0x0B:  // transmit without waiting
      if (usable && l->room() == 0) l->pump();
      if (!usable || l->room() > 0) {
        if (usable) l->put(regs.al());
        regs.ax = 1;
        machine_.note_activity();
      } else {
        regs.ax = 0;
      }
      break;
    case 0x0C: {  // peek
      const int byte = usable && l->available() > 0 ? l->peek() : -1;
      if (byte < 0) {
        regs.ax = 0xFFFF;
        machine_.note_empty_poll();
      } else {
        regs.ax = static_cast<uint16_t>(byte);
        machine_.note_activity();
      }
      break;
    }
    case 0x0D: {  // keyboard, without waiting
      const int key = console_.key_ready();
      if (key < 0) {
        regs.ax = 0xFFFF;
        machine_.note_empty_poll();
      } else {
        regs.ax = static_cast<uint16_t>(key);
        machine_.note_activity();
      }
      break;
    }
    case 0x0E: {  // keyboard, waiting for a key
      int key;
      while ((key = console_.take_key()) < 0) machine_.idle();
      regs.ax = static_cast<uint16_t>(key);
      machine_.note_activity();
      break;
    }
    case 0x0F:  // flow control: the host line's own settings stand
      break;
    case 0x1E:  // set a rate above 38400 and the format, coded as for 00h
      if (usable && kHighRates[regs.al() >> 5] != 0) {
        l->set_settings(decode_settings(regs.al(), kHighRates));
      }
      regs.ax = status(l, port, usable);
      break;
    default:  // the other functions above 0Fh are not used by this machine's programs
      break;
  }
}

}  // namespace platform
