/*
 * Chooses the kind of host line from the prefix or suffix of the wiring text, and takes text with
 * no known marker whole as a tty.
 */
#include "platform/host_line.h"

#include <string_view>

#include "platform/tcp_line.h"
#include "platform/tty_line.h"

namespace platform {

namespace {

constexpr std::string_view kTcp = "tcp:";
constexpr std::string_view kTcpListen = "tcp-listen:";
constexpr std::string_view kLocal = ",local";

}  // namespace

std::unique_ptr<HostLine> make_host_line(const std::string& wiring) {
  const std::string_view text = wiring;
  if (text.starts_with(kTcp)) {
    return std::make_unique<TcpLine>(TcpLine::Role::kConnect, wiring,
                                     std::string(text.substr(kTcp.size())));
  }
  if (text.starts_with(kTcpListen)) {
    return std::make_unique<TcpLine>(TcpLine::Role::kListen, wiring,
                                     std::string(text.substr(kTcpListen.size())));
  }
  // Tested after the prefixes, so a "tcp:" wiring that ends in ",local" is still a TcpLine.
  // "/dev/ttyS0,local" gives "/dev/ttyS0" and true.
  if (text.ends_with(kLocal)) {
    return std::make_unique<TtyLine>(std::string(text.substr(0, text.size() - kLocal.size())),
                                     true);
  }
  return std::make_unique<TtyLine>(wiring, false);
}

}  // namespace platform
