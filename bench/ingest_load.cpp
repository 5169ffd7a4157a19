// A light HTTP load tool for the ingest benchmark: posts batches of "treat" readings to
// POST /ingest over keep-alive connections, one request in flight per connection, and prints
// one RESULT line in the same form as bench/ingest.lua's done(), plus the answers that carried
// another record count (short_n) and the tool's own CPU time (cpu_s).
//
// Why not wrk alone: on a 2-core machine the load tool shares the CPU with the gateway, and
// wrk with a Lua request() spends about 30 µs per request building the body in Lua. This tool
// formats each body into a reused buffer and speaks just enough HTTP/1.1 for the gateway's
// answers, so most of the machine is left to the gateway.
//
// Usage: ingest_load --port P [--host 127.0.0.1] [--connections 64] [--threads 2]
//                    [--seconds 10] [--records 10] [--devices 64]
// Only loopback targets (127.0.0.0/8, ::1) are accepted. The run sends for --seconds, then
// waits at most kDrainSeconds for the answers still outstanding; those that never come count
// as timeouts. Per-kind error counts go to standard error.
// Build: target ingest_load (-DNERIN_BUILD_BENCH=ON), or on its own:
//   g++ -O2 -std=c++2b bench/ingest_load.cpp -o build/ingest_load -lfmt -lpthread
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace {

constexpr double kDrainSeconds = 3.0;          // wait for outstanding answers after the run
constexpr int64_t kReconnectDelayNs = 50'000'000;  // after a failed connect, so a dead port is not spun on
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Options {
  int port = 0;
  std::string host = "127.0.0.1";
  int connections = 64;
  int threads = 2;
  double seconds = 10;
  int records = 10;
  int devices = 64;
};

// Latency histogram with logarithmic buckets: 128 linear sub-buckets per power of two, so a
// bucket's midpoint is within 0.4 % of any value in it. Values are nanoseconds.
class LatencyHistogram {
 public:
  LatencyHistogram() : counts_(kBuckets, 0) {}

  void record(uint64_t v) {
    ++counts_[indexOf(v)];
    ++total_;
  }
  void merge(const LatencyHistogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  uint64_t count() const { return total_; }

  // The value at or below which pct percent of the samples lie (the midpoint of its bucket);
  // 0 when nothing was recorded.
  double percentile(double pct) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(std::ceil(pct / 100.0 * static_cast<double>(total_)));
    rank = std::clamp<uint64_t>(rank, 1, total_);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) {
        return static_cast<double>(lowOf(i)) + static_cast<double>(widthOf(i) - 1) / 2.0;
      }
    }
    return 0;
  }

  // Bucket index and its bounds; public for the self-check below.
  static size_t indexOf(uint64_t v) {
    if (v < (uint64_t{2} << kSubBits)) return static_cast<size_t>(v);
    const int msb = 63 - std::countl_zero(v);
    const int shift = msb - kSubBits;
    return (static_cast<size_t>(shift + 1) << kSubBits) +
           static_cast<size_t>((v >> shift) - (uint64_t{1} << kSubBits));
  }
  static uint64_t lowOf(size_t idx) {
    if (idx < (size_t{2} << kSubBits)) return idx;
    const int shift = static_cast<int>(idx >> kSubBits) - 1;
    const uint64_t mant = (idx & ((size_t{1} << kSubBits) - 1)) + (uint64_t{1} << kSubBits);
    return mant << shift;
  }
  static uint64_t widthOf(size_t idx) {
    if (idx < (size_t{2} << kSubBits)) return 1;
    return uint64_t{1} << ((idx >> kSubBits) - 1);
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr size_t kBuckets = size_t{58} << kSubBits;  // covers every uint64_t
  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
};

struct Counters {
  uint64_t requests = 0;  // complete answers, whatever their status
  uint64_t non200 = 0;
  uint64_t shortN = 0;    // status 200 whose "n" is not the number of records sent
  uint64_t connectErr = 0, readErr = 0, writeErr = 0, timeouts = 0;
  uint64_t closed = 0;    // the peer closed a connection without announcing it
  uint64_t protocol = 0;  // unreadable answer, missing Content-Length, extra bytes
  uint64_t chunked = 0;   // chunked answers are not read
  uint64_t reconnects = 0;
  uint64_t recordsAcked = 0;  // sum of "n" over the 200 answers: the lines the queue should hold

  uint64_t errors() const {
    return connectErr + readErr + writeErr + timeouts + closed + protocol + chunked;
  }
  void add(const Counters& o) {
    requests += o.requests; non200 += o.non200; shortN += o.shortN;
    connectErr += o.connectErr; readErr += o.readErr; writeErr += o.writeErr;
    timeouts += o.timeouts; closed += o.closed; protocol += o.protocol; chunked += o.chunked;
    reconnects += o.reconnects; recordsAcked += o.recordsAcked;
  }
};

// What a complete answer header says; filled by parseHead.
struct Head {
  int status = 0;
  int64_t contentLength = -1;
  bool chunked = false;
  bool close = false;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a status line and header fields (without the blank line that ends them).
bool parseHead(std::string_view head, Head& h) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, h.status);
  if (ec != std::errc() || p != line.data() + 12 || (line.size() > 12 && line[12] != ' ')) return false;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      int64_t n = -1;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec2 != std::errc() || q != value.data() + value.size() || n < 0) return false;
      if (h.contentLength >= 0 && h.contentLength != n) return false;
      h.contentLength = n;
    } else if (iequals(name, "transfer-encoding")) {
      if (icontains(value, "chunked")) h.chunked = true;
    } else if (iequals(name, "connection")) {
      if (icontains(value, "close")) h.close = true;
    }
  }
  return true;
}

// The record count an ingest answer reports ({"n":10,"ok":true}); -1 when it has none.
int64_t answerCount(std::string_view body) {
  const size_t at = body.find("\"n\":");
  if (at == std::string_view::npos) return -1;
  std::string_view rest = trim(body.substr(at + 4));
  int64_t n = -1;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p == rest.data()) return -1;
  return n;
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string hostHeader;
};

// One thread's connections, driven by its own epoll set.
class Worker {
 public:
  Worker(const Options& opt, const Target& target, int conns, std::vector<std::string> devices)
      : opt_(opt), target_(target), devices_(std::move(devices)), conns_(conns) {}

  void run(int64_t deadline, int64_t drainDeadline);

  Counters counters;
  LatencyHistogram latency;
  int64_t finishedAt = 0;

 private:
  enum class State { Closed, Connecting, Writing, Reading, Done };
  struct Conn {
    int fd = -1;
    State state = State::Closed;
    std::string out;
    size_t outOff = 0;
    std::vector<char> in;
    size_t inLen = 0;
    int64_t sentAt = 0;
    int64_t reopenAt = 0;     // when a Closed connection may connect again
    bool inputPending = false;  // readable while still writing: edge-triggered, so remember it
  };

  void open(Conn& c, int64_t now);
  void close(Conn& c, bool reopen, int64_t delayNs);
  void startRequest(Conn& c);
  void onEvent(Conn& c, uint32_t events);
  void flushOut(Conn& c);
  void readIn(Conn& c);
  // Handles a complete answer of total bytes at the front of c.in.
  void finishAnswer(Conn& c, const Head& h, size_t headEnd, size_t total);
  void buildBody(const std::string& dev);

  const Options& opt_;
  const Target& target_;
  const std::vector<std::string> devices_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  int64_t deadline_ = 0;
  uint64_t counter_ = 0;  // requests built by this thread; ids derive from it and never repeat
  int inFlight_ = 0;      // connections in Writing or Reading
  fmt::memory_buffer body_;
};

void Worker::buildBody(const std::string& dev) {
  // Compiled formats into the buffer itself: the format strings are not parsed per request.
  body_.clear();
  auto out = fmt::appender(body_);
  fmt::format_to(out, FMT_COMPILE(R"({{"ver":"kb/44","dev":"{}","batch":[)"), dev);
  for (int i = 1; i <= opt_.records; ++i) {
    const uint64_t n = counter_ * static_cast<uint64_t>(opt_.records) + static_cast<uint64_t>(i);
    const unsigned mm = static_cast<unsigned>(n / 60 % 60), ss = static_cast<unsigned>(n % 60);
    if (i > 1) body_.push_back(',');
    fmt::format_to(out,
                   FMT_COMPILE(
                       R"({{"id":"{}-{}","dev":"{}","type":"treat","ts":"2026-12-16T08:{:02}:{:02}+08:00",)"
                       R"("bts":"2026-12-16T08:{:02}:{:02}+08:00","port":"/dev/ttyS1","data":{{"state":"run",)"
                       R"("bf":250,"uf":1.25,"vp":-120,"ap":-85,"tmp":36.6,"cond":14.1,"ufv":1830,"bv":0.0385,)"
                       R"("mode":"HD","alarm":""}}}})"),
                   dev, n, dev, mm, ss, mm, ss);
  }
  body_.append(std::string_view("]}"));
}

void Worker::startRequest(Conn& c) {
  ++counter_;
  const std::string& dev = devices_[counter_ % devices_.size()];
  buildBody(dev);
  c.out.clear();
  fmt::format_to(std::back_inserter(c.out),
                 FMT_COMPILE("POST /ingest HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                             "X-Device-Id: {}\r\nContent-Length: {}\r\n\r\n"),
                 target_.hostHeader, dev, body_.size());
  c.out.append(body_.data(), body_.size());
  c.outOff = 0;
  c.inLen = 0;
  c.inputPending = false;
  c.state = State::Writing;
  ++inFlight_;
  c.sentAt = nowNs();
  flushOut(c);
}

void Worker::open(Conn& c, int64_t now) {
  c.fd = ::socket(target_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    ++counters.connectErr;
    c.reopenAt = now + kReconnectDelayNs;
    return;
  }
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    ++counters.connectErr;
    close(c, true, kReconnectDelayNs);
    return;
  }
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_.addr), target_.len) == 0) {
    startRequest(c);
  } else if (errno == EINPROGRESS) {
    c.state = State::Connecting;
  } else {
    ++counters.connectErr;
    close(c, true, kReconnectDelayNs);
  }
}

void Worker::close(Conn& c, bool reopen, int64_t delayNs) {
  if (c.state == State::Writing || c.state == State::Reading) --inFlight_;
  if (c.fd >= 0) ::close(c.fd);  // also leaves the epoll set
  c.fd = -1;
  c.inLen = 0;
  c.state = reopen ? State::Closed : State::Done;
  c.reopenAt = nowNs() + delayNs;
  if (reopen) ++counters.reconnects;
}

void Worker::flushOut(Conn& c) {
  while (c.outOff < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
    if (n > 0) {
      c.outOff += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the next EPOLLOUT edge resumes
    } else {
      ++counters.writeErr;
      close(c, true, 0);
      return;
    }
  }
  c.state = State::Reading;
  // An edge that came while the request was still going out will not come again.
  if (c.inputPending) readIn(c);
}

void Worker::readIn(Conn& c) {
  c.inputPending = false;
  for (;;) {
    if (c.in.size() - c.inLen < 4096) {
      if (c.in.size() >= kMaxAnswerBytes) {
        ++counters.protocol;
        close(c, true, 0);
        return;
      }
      c.in.resize(std::max<size_t>(c.in.size() * 2, 16 * 1024));
    }
    const ssize_t n = ::recv(c.fd, c.in.data() + c.inLen, c.in.size() - c.inLen, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      ++counters.readErr;
      close(c, true, 0);
      return;
    }
    if (n == 0) {  // the gateway closed a keep-alive connection with a request outstanding
      ++counters.closed;
      close(c, true, 0);
      return;
    }
    c.inLen += static_cast<size_t>(n);
    const std::string_view got(c.in.data(), c.inLen);
    const size_t blank = got.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
      if (c.inLen > kMaxHeaderBytes) {
        ++counters.protocol;
        close(c, true, 0);
        return;
      }
      continue;
    }
    Head h;
    if (!parseHead(got.substr(0, blank), h)) {
      ++counters.protocol;
      close(c, true, 0);
      return;
    }
    if (h.chunked) {
      ++counters.chunked;
      close(c, true, 0);
      return;
    }
    if (h.contentLength < 0 ||
        static_cast<uint64_t>(h.contentLength) > kMaxAnswerBytes) {
      ++counters.protocol;
      close(c, true, 0);
      return;
    }
    const size_t headEnd = blank + 4;
    const size_t total = headEnd + static_cast<size_t>(h.contentLength);
    if (c.inLen < total) continue;
    finishAnswer(c, h, headEnd, total);
    return;
  }
}

void Worker::finishAnswer(Conn& c, const Head& h, size_t headEnd, size_t total) {
  const int64_t now = nowNs();
  latency.record(static_cast<uint64_t>(now - c.sentAt));
  ++counters.requests;
  if (h.status != 200) {
    ++counters.non200;
  } else {
    const int64_t n = answerCount(std::string_view(c.in.data() + headEnd, total - headEnd));
    if (n > 0) counters.recordsAcked += static_cast<uint64_t>(n);
    if (n != opt_.records) ++counters.shortN;
  }
  --inFlight_;
  c.state = State::Done;  // between requests
  if (c.inLen > total) {  // bytes nobody asked for: the stream can no longer be trusted
    ++counters.protocol;
    close(c, now < deadline_, 0);
  } else if (h.close) {
    close(c, now < deadline_, 0);
  } else if (now < deadline_) {
    startRequest(c);
  }
}

void Worker::onEvent(Conn& c, uint32_t events) {
  switch (c.state) {
    case State::Connecting: {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        ++counters.connectErr;
        close(c, true, kReconnectDelayNs);
      } else if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        if (nowNs() < deadline_) {
          startRequest(c);
        } else {
          close(c, false, 0);
        }
      }
      return;
    }
    case State::Writing:
      if (events & (EPOLLIN | EPOLLRDHUP)) c.inputPending = true;
      flushOut(c);
      return;
    case State::Reading:
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readIn(c);
      return;
    case State::Closed:
    case State::Done:
      return;
  }
}

void Worker::run(int64_t deadline, int64_t drainDeadline) {
  deadline_ = deadline;
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    std::perror("epoll_create1");
    finishedAt = nowNs();
    return;
  }
  for (auto& c : conns_) open(c, nowNs());
  std::vector<epoll_event> events(256);
  for (;;) {
    int64_t now = nowNs();
    if (now >= deadline && inFlight_ == 0) break;
    if (now >= drainDeadline) break;
    if (now >= deadline) {
      // No new connections once the run is over; Done ones stay as they are.
      for (auto& c : conns_) {
        if (c.state == State::Closed || c.state == State::Connecting) close(c, false, 0);
      }
    }
    // Wake for the end of the run or the earliest pending reconnect, at most every 100 ms.
    int64_t wakeAt = std::min(now + 100'000'000, now < deadline ? deadline : drainDeadline);
    for (const auto& c : conns_) {
      if (c.state == State::Closed) wakeAt = std::min(wakeAt, c.reopenAt);
    }
    const int timeoutMs = wakeAt <= now ? 0 : static_cast<int>((wakeAt - now + 999'999) / 1'000'000);
    const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeoutMs);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      break;
    }
    for (int i = 0; i < n; ++i) onEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
    now = nowNs();
    if (now < deadline) {
      for (auto& c : conns_) {
        if (c.state == State::Closed && c.reopenAt <= now) open(c, now);
      }
    }
  }
  finishedAt = nowNs();
  counters.timeouts += static_cast<uint64_t>(inFlight_);  // answers that never came
  for (auto& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
  ::close(ep_);
}

bool parseInt(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseSeconds(std::string_view s, double& out) {
  // "5" or "5s", like wrk's -d; whole or fractional seconds.
  if (!s.empty() && s.back() == 's') s.remove_suffix(1);
  std::string tmp(s);
  char* end = nullptr;
  const double v = std::strtod(tmp.c_str(), &end);
  if (tmp.empty() || end != tmp.c_str() + tmp.size() || !(v > 0) || v > 3600) return false;
  out = v;
  return true;
}

// Loopback only: the tool must never load any other machine.
bool resolveLoopback(const Options& opt, Target& t) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, opt.host.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) != 127) return false;
    auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
    sa->sin_family = AF_INET;
    sa->sin_addr = a4;
    sa->sin_port = htons(static_cast<uint16_t>(opt.port));
    t.len = sizeof(sockaddr_in);
    t.hostHeader = fmt::format("{}:{}", opt.host, opt.port);
    return true;
  }
  if (::inet_pton(AF_INET6, opt.host.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&a6)) return false;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = a6;
    sa->sin6_port = htons(static_cast<uint16_t>(opt.port));
    t.len = sizeof(sockaddr_in6);
    t.hostHeader = fmt::format("[::1]:{}", opt.port);
    return true;
  }
  return false;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "ingest_load: %s\nusage: ingest_load --port P [--host 127.0.0.1] [--connections 64] "
               "[--threads 2] [--seconds 10] [--records 10] [--devices 64]\n",
               why);
  return 2;
}

// The histogram's bucket arithmetic must round-trip, or every percentile is off.
bool histogramSane() {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{257},
                     uint64_t{1'000'000}, uint64_t{123'456'789}, ~uint64_t{0}}) {
    const size_t i = LatencyHistogram::indexOf(v);
    const uint64_t lo = LatencyHistogram::lowOf(i), w = LatencyHistogram::widthOf(i);
    if (v < lo || v - lo >= w) return false;
    if (lo > 256 && static_cast<double>(w) / static_cast<double>(lo) > 0.01) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", a).c_str());
    const std::string_view v = argv[++i];
    bool good = true;
    if (a == "--port") {
      good = parseInt(v, 1, 65535, opt.port);
      havePort = good;
    } else if (a == "--host") {
      opt.host = std::string(v);
    } else if (a == "--connections") {
      good = parseInt(v, 1, 10000, opt.connections);
    } else if (a == "--threads") {
      good = parseInt(v, 1, 64, opt.threads);
    } else if (a == "--seconds") {
      good = parseSeconds(v, opt.seconds);
    } else if (a == "--records") {
      good = parseInt(v, 1, 1000, opt.records);
    } else if (a == "--devices") {
      good = parseInt(v, 1, 100000, opt.devices);
    } else {
      return usage(fmt::format("unknown option {}", a).c_str());
    }
    if (!good) return usage(fmt::format("bad value for {}: {}", a, v).c_str());
  }
  if (!havePort) return usage("--port is required");
  if (opt.threads > opt.connections) return usage("--threads must not exceed --connections");
  if (opt.devices < opt.threads) return usage("--devices must be at least --threads");
  Target target;
  if (!resolveLoopback(opt, target)) {
    return usage(fmt::format("--host {} is not a loopback address (127.0.0.0/8 or ::1)", opt.host).c_str());
  }
  if (!histogramSane()) {
    std::fprintf(stderr, "ingest_load: latency histogram self-check failed\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Devices are named as bench/ingest.lua names them: thread t posts for HD-t-00, HD-t-01, ...,
  // so with 2 threads and 64 devices each thread owns 32 and no id is ever sent twice.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < opt.threads; ++t) {
    std::vector<std::string> devs;
    for (int k = t; k < opt.devices; k += opt.threads) devs.push_back(fmt::format("HD-{}-{:02}", t, k / opt.threads));
    const int conns = opt.connections / opt.threads + (t < opt.connections % opt.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(opt, target, conns, std::move(devs)));
  }
  const int64_t start = nowNs();
  const int64_t deadline = start + static_cast<int64_t>(opt.seconds * 1e9);
  const int64_t drainDeadline = deadline + static_cast<int64_t>(kDrainSeconds * 1e9);
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, deadline, drainDeadline] { w->run(deadline, drainDeadline); });
  for (auto& th : threads) th.join();

  Counters total;
  LatencyHistogram latency;
  int64_t end = start;
  for (const auto& w : workers) {
    total.add(w->counters);
    latency.merge(w->latency);
    end = std::max(end, w->finishedAt);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  const double seconds = static_cast<double>(end - start) / 1e9;
  std::printf(
      "RESULT requests=%llu seconds=%.2f rps=%.0f p50_ms=%.2f p99_ms=%.2f errors=%llu non2xx=%llu"
      " short_n=%llu cpu_s=%.2f\n",
      static_cast<unsigned long long>(total.requests), seconds,
      seconds > 0 ? static_cast<double>(total.requests) / seconds : 0.0, latency.percentile(50) / 1e6,
      latency.percentile(99) / 1e6, static_cast<unsigned long long>(total.errors()),
      static_cast<unsigned long long>(total.non200), static_cast<unsigned long long>(total.shortN), cpu);
  std::fflush(stdout);  // the RESULT line first, then the details
  std::fprintf(stderr,
               "ingest_load: connect=%llu read=%llu write=%llu timeout=%llu closed=%llu protocol=%llu "
               "chunked=%llu reconnects=%llu records_acknowledged=%llu\n",
               static_cast<unsigned long long>(total.connectErr), static_cast<unsigned long long>(total.readErr),
               static_cast<unsigned long long>(total.writeErr), static_cast<unsigned long long>(total.timeouts),
               static_cast<unsigned long long>(total.closed), static_cast<unsigned long long>(total.protocol),
               static_cast<unsigned long long>(total.chunked), static_cast<unsigned long long>(total.reconnects),
               static_cast<unsigned long long>(total.recordsAcked));
  return 0;
}
