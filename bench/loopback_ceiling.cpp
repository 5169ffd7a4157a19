// The ceiling of the ingest benchmark on this machine: a loopback HTTP responder that does no
// work at all. One thread, epoll; each complete request (header plus Content-Length bytes) is
// answered at once with the 200 the gateway gives a 10-record batch. Driving it with
// ingest_load shows what the load tool, the loopback and the system calls alone cost, so the
// gateway's figures can be read against it.
//
// Usage: loopback_ceiling --port P [--seconds 30]
// Listens on 127.0.0.1 only and exits by itself after --seconds.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Date: Wed, 16 Dec 2026 08:00:00 GMT\r\nContent-Length: 19\r\n\r\n{\"n\":10,\"ok\":true}\n";
constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct Conn {
  int fd = -1;
  std::string in;
};

// Content-Length of a complete header block; -1 when it is missing or unreadable.
long long contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
    size_t k = 0;
    while (k < kName.size() &&
           (head[i + k] | (kName[k] >= 'a' && kName[k] <= 'z' ? 0x20 : 0)) == kName[k]) {
      ++k;
    }
    if (k < kName.size()) continue;
    size_t v = i + kName.size();
    while (v < head.size() && head[v] == ' ') ++v;
    long long n = -1;
    auto [p, ec] = std::from_chars(head.data() + v, head.data() + head.size(), n);
    return ec == std::errc() && n >= 0 ? n : -1;
  }
  return -1;
}

// Answers every complete request buffered on c; false when the connection must close.
bool answer(Conn& c) {
  size_t used = 0;
  for (;;) {
    const std::string_view rest = std::string_view(c.in).substr(used);
    const size_t blank = rest.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
      if (rest.size() > kMaxHeaderBytes) return false;
      break;
    }
    const long long len = contentLength(rest.substr(0, blank + 2));
    if (len < 0) return false;
    const size_t total = blank + 4 + static_cast<size_t>(len);
    if (rest.size() < total) break;
    used += total;
    if (::send(c.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer.size())) {
      return false;  // the load tool reads every answer; a short send means it is gone
    }
  }
  c.in.erase(0, used);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || port > 65535 || seconds <= 0) {
    std::fprintf(stderr, "usage: loopback_ceiling --port P [--seconds 30]\n");
    return 2;
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;  // the listening socket
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &lev);
  std::printf("listening on 127.0.0.1:%d for %.0f s\n", port, seconds);
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<epoll_event> events(256);
  std::vector<char> buf(64 * 1024);
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (c == nullptr) {
        for (int fd; (fd = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* nc = new Conn{fd, {}};
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = nc;
          if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            delete nc;
          }
        }
        continue;
      }
      bool keep = true;
      for (;;) {  // edge-triggered: read until the socket is empty
        const ssize_t r = ::recv(c->fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          c->in.append(buf.data(), static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        keep = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
      }
      if (keep) keep = answer(*c);
      if (!keep) {
        ::close(c->fd);  // also leaves the epoll set
        delete c;
      }
    }
  }
  return 0;
}
