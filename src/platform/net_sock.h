// Small socket helpers: the discovery datagrams (a broadcast sender and a listening UDP socket)
// and a TCP dial with a time-out whose errors keep their errno, so callers can tell a refused
// port from an unreachable network or a silent host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/net_lan.h"

namespace nerin::platform {

// Sends one datagram from a fresh IPv4 UDP socket connected to dst:port with SO_BROADCAST set
// (a failure to set it fails the send) and a send time-out. The socket is closed afterwards.
Status sendBroadcastDatagram(const IPv4& dst, int port, std::string_view payload,
                             std::chrono::milliseconds timeout);

struct Datagram {
  std::string data;  // cut to the reader's maximum
  IPv4 fromIP{};
  int fromPort = 0;
};

// A UDP IPv4 socket bound to a port on all local addresses. Used by one task at a time.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds 0.0.0.0:port (0: any free port). Error code: errno.
  static Result<UdpSocket> bindAny(int port);
  int port() const;  // the bound port

  // Waits up to `wait` for one datagram and reads at most maxBytes of it (the rest of a longer
  // datagram is dropped). None when nothing arrived in time.
  Result<std::optional<Datagram>> receive(size_t maxBytes, std::chrono::milliseconds wait);
  // Sends one datagram to ip:port, giving up after timeout.
  Status sendTo(const IPv4& ip, int port, std::string_view payload,
                std::chrono::milliseconds timeout);
  void close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects a TCP socket to host:port (a literal address or a name) within timeout. The socket
// is returned in blocking mode; the caller owns it. Errors carry errno in `code` (ETIMEDOUT
// when the time-out passed) and read "dial tcp <host:port>: <reason>".
Result<int> tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace nerin::platform
