// A host line over a TCP connection, made to a listening peer or accepted from one.
//
// "tcp:HOST:PORT" connects when the line is opened; "tcp-listen:[HOST:]PORT" waits in open() for
// one peer on HOST (127.0.0.1 unless given), saying once where, then stops listening. Carrier is
// the connection being open. A connection runs as fast as its peer takes bytes, and its socket
// buffers are kept so small that the whole line, both ends' buffers and the lines' own included,
// holds less than 64 blocks: what a sender throws away when it goes back must not already be on
// its way, and a numbered reply must still reach it. The port's rate is kept only for a peer that
// stops reading (FdLine).
#pragma once

#include <string>

#include "platform/lines/fd_line.h"

namespace platform {

class TcpLine final : public FdLine {
 public:
  enum class Role { kConnect, kListen };

  // wiring: the whole configuration text; address: what follows "tcp:" or "tcp-listen:".
  TcpLine(Role role, std::string wiring, const std::string& address);
  ~TcpLine() override { close(); }

  std::string describe() const override { return wiring_; }
  bool open(std::string& reason) override;
  void close() override;
  bool carrier() override { return connection_up(); }
  ModemLines modem_lines() override;
  // A connection has no rate, format or modem control of its own.
  void set_settings(const LineSettings& settings) override;
  void set_dtr(bool) override {}
  void set_rts(bool) override {}

 private:
  ssize_t host_read(uint8_t* data, size_t size) override;
  ssize_t host_write(const uint8_t* data, size_t size) override;
  void host_flush_input() override;
  short hangup_events() const override;
  bool connect_to_peer(UniqueFd& connection, std::string& reason);
  bool wait_for_peer(UniqueFd& connection, std::string& reason);

  Role role_;
  std::string wiring_;
  std::string host_;
  std::string port_;
  // Set when the configuration text cannot name a connection; open() then gives it as the reason.
  std::string malformed_;
  long bps_ = 0;
  int bits_ = line_time::kBitsOf8N1;
};

}  // namespace platform
