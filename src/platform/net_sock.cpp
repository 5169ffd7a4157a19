/*
 * Small socket helpers over raw descriptors: a one-shot broadcast send, the UdpSocket class that
 * owns one bound UDP descriptor, and tcpConnect, which dials a host within one time budget. Each
 * function holds a new descriptor in Fd, so an early error return closes it. release is called
 * only when ownership passes on, either to a UdpSocket or to the caller of tcpConnect. Waits use
 * poll with millisecond time-outs, and sends pass MSG_NOSIGNAL so a failure comes back as an error
 * rather than SIGPIPE.
 */
#include "platform/net_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace nerin::platform {

namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // Example: 1500 ms gives 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

sockaddr_in sockaddrOf(const IPv4& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

// Owns a descriptor and closes it on destruction unless release has handed it over; -1 means
// nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status sendBroadcastDatagram(const IPv4& dst, int port, std::string_view payload,
                             std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failErrno("socket", errno);
  const int on = 1;
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return failErrno("SO_BROADCAST", errno);
  const timeval tv = toTimeval(timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in sa = sockaddrOf(dst, port);
  // Connecting a UDP socket only fixes its destination, so the send below needs no address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return failErrno("connect", errno);
  if (::send(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL) < 0)
    return failErrno("send", errno);
  return ok();
}

UdpSocket::~UdpSocket() { close(); }

// The source is left at -1, so its destructor and close do nothing.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    // The current descriptor is closed before the other one is taken. The self check keeps a
    // self-move from closing the descriptor it would then keep.
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UdpSocket> UdpSocket::bindAny(int port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failErrno("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which port() reads back.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return failErrno("bind", errno);
  return UdpSocket(fd.release());
}

int UdpSocket::port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Returns 0 for a closed socket or when getsockname fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

Result<std::optional<Datagram>> UdpSocket::receive(size_t maxBytes,
                                                   std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n < 0) {
    // A time-out or an interrupted poll is reported as no datagram rather than as an error, so
    // callers can simply loop.
    if (errno == EINTR) return std::optional<Datagram>();
    return failErrno("poll", errno);
  }
  if (n == 0) return std::optional<Datagram>();
  Datagram d;
  // The buffer starts at maxBytes and is shrunk to the received length after recvfrom.
  d.data.resize(maxBytes);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // Without MSG_TRUNC the kernel drops the part of a longer datagram that does not fit.
  const ssize_t got = ::recvfrom(fd_, d.data.data(), d.data.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
  if (got < 0) {
    // MSG_DONTWAIT keeps recvfrom from blocking if the datagram that woke poll is already gone;
    // that case also returns no datagram.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Datagram>();
    return failErrno("recvfrom", errno);
  }
  d.data.resize(static_cast<size_t>(got));
  std::memcpy(d.fromIP.data(), &from.sin_addr, 4);
  d.fromPort = ntohs(from.sin_port);
  return std::optional<Datagram>(std::move(d));
}

Status UdpSocket::sendTo(const IPv4& ip, int port, std::string_view payload,
                         std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLOUT, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // Waits until the socket can accept data. A poll result of zero or less is reported as
  // ETIMEDOUT.
  if (n <= 0) return fail("sendto: 写超时", ETIMEDOUT);
  const sockaddr_in sa = sockaddrOf(ip, port);
  if (::sendto(fd_, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    return failErrno("sendto", errno);
  return ok();
}

Result<int> tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // A host that contains a colon is an IPv6 literal and is bracketed in messages: "fe80::1" with
  // port 80 reads "[fe80::1]:80".
  const std::string where =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                          : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses, which are tried in the order
  // given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return fail("dial tcp {}: {}", where, ::gai_strerror(gai));
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  // One deadline covers all addresses, so later candidates get only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reported when no candidate sets another error.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      lastErr = errno;
      continue;
    }
    if (rc != 0) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          lastErr = ETIMEDOUT;
          break;
        }
        pollfd p{fd.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          lastErr = errno;
          break;
        }
        if (n == 0) {
          lastErr = ETIMEDOUT;
          break;
        }
        // Writability only means the attempt has finished. SO_ERROR holds its outcome: 0 on
        // success, or a reason such as ECONNREFUSED.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        lastErr = soErr;
        break;
      }
      if (lastErr != 0) {
        // A refused or unreachable address moves on to the next candidate, while a time-out ends
        // the search because the deadline has passed.
        if (lastErr == ETIMEDOUT) break;  // the whole time is spent
        continue;
      }
    }
    // The connected socket is switched back to blocking mode before the caller takes ownership of
    // the descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
  }
  if (lastErr == ETIMEDOUT) return fail(fmt::format("dial tcp {}: i/o timeout", where), ETIMEDOUT);
  return fail(fmt::format("dial tcp {}: connect: {}", where, std::strerror(lastErr)), lastErr);
}

}  // namespace nerin::platform
