// The only translation unit that includes Beast and Asio (they are slow to compile).
//
// Threads: one I/O thread (the caller of run()) owns every socket, timer and acceptor and all
// connection state except the request being handled. Handlers run on the worker pool; they
// touch only their own Request/Response and reach the socket by posting to the I/O thread.
#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"
#include "http/router.h"

namespace nerin::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";
// An unread body is drained for at most this many bytes before the connection is closed.
constexpr std::size_t kMaxDrainBytes = 64 << 20;
// Read buffer of a connection: sized up to kReadAheadBytes for what is waiting when a request
// starts; kept between requests while it is at most kKeepBufferBytes.
constexpr std::size_t kReadAheadBytes = 64 << 10;
constexpr std::size_t kKeepBufferBytes = 16 << 10;
constexpr std::size_t kSmallBufferBytes = 4 << 10;
constexpr std::size_t kMinReadBytes = 512;

// ---------------------------------------------------------------------------------------------
// Worker pool: grows a thread per task while no thread is idle, up to a cap; a thread idle for
// the idle time ends. Threads are detached and keep the pool alive, so a handler that outlives
// the server finishes on its own.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(std::size_t cap, std::chrono::milliseconds idle)
      : cap_(std::max<std::size_t>(cap, 1)), idle_(idle) {}

  void submit(std::function<void()> task) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(task));
    if (idleThreads_ >= tasks_.size() || threads_ >= cap_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    try {
      std::thread([self = shared_from_this()] { self->loop(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      // The task waits for a thread that frees up; with none at all it waits for the next
      // submit, which tries again.
      lk.unlock();
      log::logf("HTTP: 无法新建处理线程: {}", e.what());
    }
  }

  std::size_t threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // release what the task holds before waiting
        lk.lock();
        continue;
      }
      ++idleThreads_;
      bool got = cv_.wait_for(lk, idle_, [&] { return !tasks_.empty(); });
      --idleThreads_;
      if (!got) {
        --threads_;
        return;
      }
    }
  }

  const std::size_t cap_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;  // guards tasks_, threads_, idleThreads_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idleThreads_ = 0;
};

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
// The value changes once a second: each thread formats it once per second, not per answer.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  std::time_t t = std::time(nullptr);
  if (t != formattedAt) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    formatted = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                            tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
    formattedAt = t;
  }
  return formatted;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values come from handlers, some of them carrying outside text: a line break would
// let that text add header lines of its own, so it becomes a space.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

// A Content-Length value set by a handler; -1 when absent or not a number.
std::int64_t parseLength(std::string_view v) {
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and header fields of a response. contentLength < 0 with chunked false means
// no Content-Length is written (the body, if any, ends with the connection).
std::string formatHead(int status, const HeaderList& headers, std::int64_t contentLength,
                       bool chunked, bool keepAlive, bool http10) {
  std::string out;
  out.reserve(256);
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} ", status);
  if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
  out.append("\r\n");
  bool hasDate = false;
  for (const auto& [k, v] : headers) {
    if (!validFieldName(k) || text::iequals(k, "Content-Length") ||
        text::iequals(k, "Transfer-Encoding") || text::iequals(k, "Connection")) {
      continue;
    }
    if (text::iequals(k, "Date")) hasDate = true;
    out.append(k).append(": ");
    appendFieldValue(out, v);
    out.append("\r\n");
  }
  if (!hasDate) out.append("Date: ").append(httpDate()).append("\r\n");
  if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (contentLength >= 0) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", contentLength);
  }
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return out;
}

// Go-style text of an address: "1.2.3.4:80", "[::1]:80"; IPv4-mapped IPv6 as IPv4.
std::string formatEndpoint(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// 0 when the request's framing may be trusted, else the status to refuse it with. Only the
// chunked coding is decoded, and it must come last (RFC 9112, 6.1 and 6.3): a body in another
// coding would be read as plain text, and one without chunked last has no knowable length, so
// it is never framed by Content-Length either. HTTP/1.0 has no Transfer-Encoding at all.
int transferCodingRefusal(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
  int chunked = 0;
  bool other = false;
  bool lastChunked = false;
  bool present = false;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    for (auto coding : bhttp::token_list{f.value()}) {
      lastChunked = beast::iequals(coding, "chunked");
      if (lastChunked) {
        ++chunked;
      } else {
        other = true;
      }
    }
  }
  if (!present) return 0;
  if (msg.version() < 11 || !lastChunked || chunked > 1) return 400;
  return other ? 501 : 0;
}

bool quietReadError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor || ec == net::error::broken_pipe ||
         ec == bhttp::error::partial_message;
}

}  // namespace

class Connection;

// ---------------------------------------------------------------------------------------------
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(ServerOptions o, Handler h, BodyLimitFn limit)
      : opts(std::move(o)),
        handler(std::move(h)),
        bodyLimit(std::move(limit)),
        pool(std::make_shared<WorkerPool>(opts.maxWorkers, opts.workerIdle)),
        work(net::make_work_guard(io)) {}

  Status listenNow();
  void startAccept(tcp::acceptor& a);
  void beginStop(std::chrono::milliseconds grace);
  void finishStop();
  void remove(Connection* c);

  // Posts fn to the I/O thread; false (fn dropped) once the I/O loop has ended for good.
  // Closures posted while an earlier one still waits ride along with it: a queue flush answers
  // a dozen requests at once, and one hand-over (one wake-up of the loop) carries them all.
  bool postFromWorker(std::function<void()> fn) {
    std::lock_guard lk(postMu);
    if (ioDone) return false;
    mailbox.push_back(std::move(fn));
    if (!mailboxPosted) {
      mailboxPosted = true;
      net::post(io, [this] { runMailbox(); });
    }
    return true;
  }

  // I/O thread: runs what was posted, in order. A closure that throws leaves the rest queued
  // for the next round, as separately posted closures would be.
  void runMailbox() {
    {
      std::lock_guard lk(postMu);
      mailboxPosted = false;
      running.swap(mailbox);
    }
    std::size_t i = 0;
    try {
      for (; i < running.size(); ++i) running[i]();
    } catch (...) {
      std::lock_guard lk(postMu);
      const auto rest = running.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      mailbox.insert(mailbox.begin(), std::make_move_iterator(rest),
                     std::make_move_iterator(running.end()));
      running.clear();
      if (!mailbox.empty() && !mailboxPosted) {
        mailboxPosted = true;
        net::post(io, [this] { runMailbox(); });
      }
      throw;
    }
    running.clear();
  }

  const ServerOptions opts;
  const Handler handler;
  const BodyLimitFn bodyLimit;
  std::shared_ptr<const Router> router;  // kept alive for handler and bodyLimit
  net::io_context io{1};
  std::shared_ptr<WorkerPool> pool;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  // I/O thread only (after listen):
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unordered_set<Connection*> conns;
  bool stopping = false;
  std::unique_ptr<net::steady_timer> graceTimer;
  std::unique_ptr<net::steady_timer> acceptRetry;

  std::atomic<bool> stopFlag{false};  // mirror of stopping for worker threads
  std::atomic<int> port{0};
  std::atomic<std::size_t> connCount{0};
  bool listened = false;  // set by listen(), before run()
  bool ran = false;

  std::mutex postMu;  // guards ioDone, mailbox, mailboxPosted
  bool ioDone = false;
  std::vector<std::function<void()>> mailbox;
  bool mailboxPosted = false;  // a runMailbox is on the loop's queue
  std::vector<std::function<void()>> running;  // I/O thread: the batch runMailbox is running
};

// ---------------------------------------------------------------------------------------------
// One client connection. Owned through shared_ptr by its pending operations and by the handler
// task while one runs.
class Connection : public std::enable_shared_from_this<Connection>, public BodyStream {
 public:
  enum class State { Idle, Reading, Handling, Writing, Closing };

  Connection(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), sock_(std::move(sock)), timer_(srv_->io) {}

  void start() {
    error_code ec;
    tcp::endpoint peer = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string() : formatEndpoint(peer);
    sock_.set_option(tcp::no_delay(true), ec);
    // The first request's headers are due readHeaderTimeout after the accept.
    requestStart_ = Clock::now();
    setDeadline(requestStart_ + srv_->opts.readHeaderTimeout);
    waitForRequest(/*first=*/true);
  }

  ~Connection() override {
    // Normally closed before the last reference goes. Only an exception thrown out of a
    // completion handler (on the I/O thread) gets here open: forget it so the server's list
    // does not keep a dangling pointer.
    if (!closed_) srv_->remove(this);
  }

  State state() const { return state_; }
  // A stop is under way: an answer that is being held back goes out now.
  void sendDeferredNow() {
    if (delay_) delay_->cancel();
  }
  bool closed() const { return closed_; }

  // Closes the socket at once; pending operations end with operation_aborted.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    if (delay_) delay_->cancel();
    srv_->remove(this);
  }

  // BodyStream, called on the worker thread that runs the handler.
  bool write(int status, const HeaderList& headers, std::string_view data) override {
    Exchange& ex = *ex_;
    if (ex.streamBroken) return false;
    std::string out;
    if (!ex.headSent) {
      ex.headSent = true;
      std::int64_t length = parseLength(findHeader(headers, "Content-Length"));
      bool allowed = bodyAllowed(status);
      ex.streamHasBody = allowed && !ex.isHead;
      ex.chunked = ex.streamHasBody && length < 0 && !ex.http10;
      ex.streamLeft = ex.streamHasBody ? length : -1;
      // Without a length or chunking the body ends with the connection.
      ex.streamKeep = ex.keepAlive && !srv_->stopFlag.load() &&
                      (!ex.streamHasBody || length >= 0 || ex.chunked);
      out = formatHead(status, headers, allowed ? length : -1, ex.chunked, ex.streamKeep, ex.http10);
    }
    bool overrun = false;
    if (!data.empty() && ex.streamHasBody) {
      if (ex.chunked) {
        out.append(fmt::format("{:x}\r\n", data.size()));
        out.append(data);
        out.append("\r\n");
      } else {
        if (ex.streamLeft >= 0 && static_cast<std::int64_t>(data.size()) > ex.streamLeft) {
          // More than the announced length: the excess would be read as the next response.
          data = data.substr(0, static_cast<size_t>(ex.streamLeft));
          overrun = true;
        }
        if (ex.streamLeft >= 0) ex.streamLeft -= static_cast<std::int64_t>(data.size());
        out.append(data);
      }
    }
    if (!out.empty() && !sendFromWorker(std::move(out))) ex.streamBroken = true;
    if (overrun) ex.streamBroken = true;
    return !ex.streamBroken;
  }

 private:
  struct Exchange {
    Request req;
    Response res;
    bool keepAlive = false;
    bool http10 = false;
    bool isHead = false;
    bool bodyUnread = false;  // body bytes may still be on the way: close after the answer
    Clock::time_point writeDeadline;
    // Streaming state, worker thread while the handler runs.
    bool headSent = false;
    bool chunked = false;
    bool streamKeep = false;
    bool streamHasBody = true;
    bool streamBroken = false;
    std::int64_t streamLeft = -1;  // bytes still owed to an announced Content-Length
    // I/O thread: bytes being written.
    std::string head;
    std::string pending;
  };

  // Completion of one write handed over by the worker thread.
  struct WriteWait {
    std::mutex mu;  // guards done, ok
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    void finish(bool result) {
      std::lock_guard lk(mu);
      done = true;
      ok = result;
      cv.notify_all();
    }
    bool wait() {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
      return ok;
    }
  };

  // Closes the connection at tp unless the deadline moves first. A deadline that moves later
  // leaves the running wait alone (it re-arms when it fires early), which spares most
  // requests two of their four timer changes.
  void setDeadline(Clock::time_point tp) {
    deadline_ = tp;
    if (timerArmed_ && timerAt_ <= tp) return;
    armTimer(tp);
  }

  void armTimer(Clock::time_point tp) {
    timerArmed_ = true;
    timerAt_ = tp;
    timer_.expires_at(tp);  // a wait still pending ends with operation_aborted
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      self->timerArmed_ = false;
      // The deadline moved later meanwhile: wait on for it.
      if (Clock::now() < self->deadline_) {
        self->armTimer(self->deadline_);
        return;
      }
      self->close();
    });
  }

  // Waits (without a buffer) until the next request starts arriving.
  void waitForRequest(bool first) {
    if (closed_) return;
    state_ = State::Idle;
    if (srv_->stopping) {
      close();
      return;
    }
    if (!first) {
      setDeadline(Clock::now() + srv_->opts.idleTimeout);
    }
    if (buf_.size() > 0) {  // a pipelined request is already here
      readHeader(first);
      return;
    }
    if (buf_.capacity() >= kSmallBufferBytes) {
      // A buffer kept from the last request: read into it at once. A wait re-arms the socket
      // in epoll with a system call every time; a read queued after a read that emptied the
      // socket costs none.
      sock_.async_read_some(buf_.prepare(buf_.capacity()),
                            [self = shared_from_this(), first](const error_code& ec, std::size_t n) {
                              if (ec || self->closed_) {
                                self->close();
                                return;
                              }
                              self->buf_.commit(n);
                              self->readHeader(first);
                            });
      return;
    }
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), first](const error_code& ec) {
                       if (ec || self->closed_) {
                         self->close();
                         return;
                       }
                       // Size a small buffer for what has arrived, so that a request sent in
                       // one piece is read with one call rather than in 512-byte steps (a
                       // buffer kept from the last request is usually large enough already).
                       if (self->buf_.capacity() < kSmallBufferBytes) {
                         error_code aec;
                         std::size_t avail = self->sock_.available(aec);
                         if (!aec && avail > self->buf_.capacity()) {
                           self->buf_.reserve(std::clamp(avail, kSmallBufferBytes, kReadAheadBytes));
                         }
                       }
                       self->readHeader(first);
                     });
  }

  void readHeader(bool first) {
    state_ = State::Reading;
    if (!first) {
      requestStart_ = Clock::now();
      setDeadline(requestStart_ + srv_->opts.readHeaderTimeout);
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    if (error_code ec; parseBuffered(/*wholeMessage=*/false, ec)) {
      onHeader(ec);
      return;
    }
    readMore(/*wholeMessage=*/false);
  }

  void onHeader(const error_code& ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        answerAndClose(kHeaderTooLarge);
      } else if (quietReadError(ec) || !parser_->got_some()) {
        close();
      } else {
        answerAndClose(kBadRequest);
      }
      return;
    }
    auto& msg = parser_->get();
    if (const int refusal = transferCodingRefusal(msg); refusal != 0) {
      answerAndClose(refusal == 501 ? kNotImplemented : kBadRequest);
      return;
    }
    ex_ = std::make_unique<Exchange>();
    Exchange& ex = *ex_;
    Request& req = ex.req;
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    req.versionMajor = static_cast<int>(msg.version() / 10);
    req.versionMinor = static_cast<int>(msg.version() % 10);
    req.remoteAddr = remote_;
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) {
      answerAndClose(kBadRequest);
      return;
    }
    req.path = url->path();
    if (url->has_query()) req.rawQuery.assign(url->encoded_query());
    if (req.path.empty()) req.path = "/";
    ex.keepAlive = msg.keep_alive();
    ex.http10 = msg.version() < 11;
    ex.isHead = msg.method() == bhttp::verb::head;
    ex.writeDeadline = Clock::now() + srv_->opts.writeTimeout;

    if (auto cl = parser_->content_length()) req.contentLength = static_cast<std::int64_t>(*cl);
    if (parser_->is_done()) {  // no body
      dispatch();
      return;
    }
    std::int64_t limit = 0;
    try {
      if (srv_->bodyLimit) limit = std::max<std::int64_t>(srv_->bodyLimit(req.method, req.path), 0);
    } catch (const std::exception& e) {
      log::logf("HTTP: 取 {} 的请求体上限出错: {}", req.path, e.what());
    }
    if (req.contentLength > limit) {
      tooLarge();
      return;
    }
    parser_->body_limit(static_cast<std::uint64_t>(limit));
    setDeadline(requestStart_ + srv_->opts.readTimeout);
    bool expectContinue = msg.version() >= 11 && text::iequals(msg[bhttp::field::expect], "100-continue");
    if (expectContinue) {
      net::async_write(sock_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec || self->closed_) {
                           self->close();
                           return;
                         }
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // Feeds what has arrived already to the parser (a request usually arrives in one piece), so
  // that no read is started for it. Returns false when more must be read first; else the
  // header (or the whole message) is parsed, or ec tells why not.
  // Beast's fields throw on a name or value of 64 KiB or more (a header block may be larger):
  // that is reported as header_limit, anything else thrown as a malformed request.
  bool parseBuffered(bool wholeMessage, error_code& ec) {
    ec = {};
    try {
      while (buf_.size() > 0) {
        const std::size_t n = parser_->put(buf_.data(), ec);
        buf_.consume(n);
        if (ec == bhttp::error::need_more) {
          ec = {};
          return false;
        }
        if (ec) return true;
        if (wholeMessage ? parser_->is_done() : parser_->is_header_done()) return true;
        if (n == 0) return false;
      }
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
      return true;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_field;
      return true;
    }
    return false;
  }

  void readBody() {
    if (error_code ec; parseBuffered(/*wholeMessage=*/true, ec)) {
      onBody(ec);
      return;
    }
    readMore(/*wholeMessage=*/true);
  }

  // Reads more of the request and parses it, until the header (or the whole message) is in or
  // the parse fails; then onHeader or onBody. Our own loop rather than Beast's composed reads:
  // every parse goes through parseBuffered, so no parser exception can leave this connection.
  void readMore(bool wholeMessage) {
    const std::size_t room =
        std::clamp<std::size_t>(buf_.capacity() - buf_.size(), kMinReadBytes, kReadAheadBytes);
    sock_.async_read_some(
        buf_.prepare(room), [self = shared_from_this(), wholeMessage](error_code ec, std::size_t n) {
          if (self->closed_) return;
          if (!ec) {
            self->buf_.commit(n);
            if (!self->parseBuffered(wholeMessage, ec)) {
              self->readMore(wholeMessage);
              return;
            }
          } else if (ec == net::error::eof) {
            ec = self->parser_->got_some() ? error_code(bhttp::error::partial_message)
                                           : error_code(bhttp::error::end_of_stream);
          }
          if (wholeMessage) {
            self->onBody(ec);
          } else {
            self->onHeader(ec);
          }
        });
  }

  void onBody(const error_code& ec) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) {
      tooLarge();
      return;
    }
    if (ec == bhttp::error::header_limit) {  // an oversized trailer field
      answerAndClose(kHeaderTooLarge);
      return;
    }
    if (ec) {
      if (quietReadError(ec)) {
        close();
      } else {
        answerAndClose(kBadRequest);
      }
      return;
    }
    ex_->req.body = std::move(parser_->get().body());
    dispatch();
  }

  // The body is over the limit: the handler answers without it, then the connection closes.
  void tooLarge() {
    ex_->req.bodyTooLarge = true;
    ex_->req.body.clear();
    ex_->bodyUnread = true;
    ex_->keepAlive = false;
    dispatch();
  }

  void dispatch() {
    parser_.reset();
    state_ = State::Handling;
    // A handler that overruns the write deadline cannot answer any more (as with a slow write).
    setDeadline(ex_->writeDeadline);
    if (srv_->router) {
      const Router::Route* route = srv_->router->match(ex_->req.path);
      if (route != nullptr && route->asyncHandler) {
        runAsyncHandler(route->asyncHandler);
        return;
      }
    }
    srv_->pool->submit([self = shared_from_this()] { self->runHandler(); });
  }

  // I/O thread: a non-blocking handler runs here; its reply (from any thread) brings the
  // connection back to afterHandler on this thread.
  void runAsyncHandler(const AsyncHandler& handler) {
    Exchange& ex = *ex_;
    auto replied = std::make_shared<std::atomic<bool>>(false);
    ReplyFn reply([self = shared_from_this(), replied](std::function<void()> fill) {
      if (replied->exchange(true)) return;
      self->srv_->postFromWorker([self, fill = std::move(fill)] {
        if (!fill) {
          self->afterHandler();
          return;
        }
        // The handler's bookkeeping happens whether or not the client is still there.
        if (!runReplyFill(fill, self->ex_->req, self->ex_->res)) self->ex_->keepAlive = false;
        // Sent after the other replies handed over with this one have been filled: answers
        // that leave back to back wake the clients' side once for several.
        net::post(self->srv_->io, [self] { self->afterHandler(); });
      });
    });
    try {
      handler(ex.req, ex.res, reply);
      return;
    } catch (const std::exception& e) {
      log::logf("HTTP: 处理 {} {} 时出错: {}", ex.req.method, ex.req.path, e.what());
    } catch (...) {
      log::logf("HTTP: 处理 {} {} 时出错: 未知异常", ex.req.method, ex.req.path);
    }
    if (replied->exchange(true)) return;
    ex.keepAlive = false;
    ex.res = Response{};
    writeText(ex.res, 500, "Internal Server Error");
    srv_->postFromWorker([self = shared_from_this()] { self->afterHandler(); });
  }

  // Worker thread.
  void runHandler() {
    Exchange& ex = *ex_;
    ex.res.attachStream(this);
    bool failed = false;
    try {
      srv_->handler(ex.req, ex.res);
    } catch (const std::exception& e) {
      log::logf("HTTP: 处理 {} {} 时出错: {}", ex.req.method, ex.req.path, e.what());
      failed = true;
    } catch (...) {
      log::logf("HTTP: 处理 {} {} 时出错: 未知异常", ex.req.method, ex.req.path);
      failed = true;
    }
    ex.res.attachStream(nullptr);
    if (failed) {
      ex.keepAlive = false;
      ex.streamKeep = false;
      if (!ex.headSent) {
        ex.res = Response{};
        writeText(ex.res, 500, "Internal Server Error");
      }
    }
    if (ex.headSent && !ex.streamBroken && ex.chunked && !failed) {
      if (!sendFromWorker(std::string("0\r\n\r\n"))) ex.streamBroken = true;
    }
    // A body shorter than announced can only be told to the client by closing.
    if (ex.headSent && ex.streamLeft > 0) ex.streamKeep = false;
    srv_->postFromWorker([self = shared_from_this()] { self->afterHandler(); });
  }

  // Worker thread: hands bytes to the I/O thread and waits until they are written.
  bool sendFromWorker(std::string bytes) {
    auto wait = std::make_shared<WriteWait>();
    bool posted = srv_->postFromWorker([self = shared_from_this(), wait, b = std::move(bytes)]() mutable {
      if (self->closed_) {
        wait->finish(false);
        return;
      }
      self->ex_->pending = std::move(b);
      net::async_write(self->sock_, net::buffer(self->ex_->pending),
                       [self, wait](const error_code& ec, std::size_t) {
                         wait->finish(!ec && !self->closed_);
                         if (ec) self->close();
                       });
    });
    if (!posted) return false;
    return wait->wait();
  }

  void afterHandler() {
    if (closed_) return;
    Exchange& ex = *ex_;
    if (ex.headSent) {
      finishExchange(ex.streamKeep && !ex.streamBroken && !ex.bodyUnread);
      return;
    }
    if (ex.res.replyDelay.count() > 0 && !srv_->stopping) {
      // A deferred answer waits on a timer, not on a worker; the connection stays in the
      // handling state, so a stop neither takes it for idle nor forgets it.
      auto d = std::exchange(ex.res.replyDelay, std::chrono::milliseconds(0));
      delay_ = std::make_unique<net::steady_timer>(srv_->io);
      delay_->expires_after(d);
      delay_->async_wait([self = shared_from_this()](const error_code&) {
        // Also reached when a stop cancels the wait: the answer goes out now.
        if (self->closed_) return;
        self->afterHandler();
      });
      return;
    }
    state_ = State::Writing;
    Response& res = ex.res;
    if (text::iequals(res.header("Connection"), "close")) ex.keepAlive = false;
    bool keep = ex.keepAlive && !srv_->stopping;
    bool allowed = bodyAllowed(res.status);
    if (!allowed) res.body.clear();
    std::int64_t length = allowed ? static_cast<std::int64_t>(res.body.size()) : -1;
    if (ex.isHead && allowed && res.body.empty()) {
      // A HEAD answer may announce the length of what a GET would send.
      std::string_view cl = res.header("Content-Length");
      length = parseLength(cl);
    }
    ex.head = formatHead(res.status, res.headers, length, false, keep, ex.http10);
    std::array<net::const_buffer, 2> bufs{net::buffer(ex.head),
                                          net::buffer(ex.isHead ? std::string_view{} : std::string_view(res.body))};
    net::async_write(sock_, bufs, [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
      if (ec || self->closed_) {
        self->close();
        return;
      }
      self->finishExchange(keep);
    });
  }

  void finishExchange(bool keep) {
    bool unread = ex_->bodyUnread;
    ex_.reset();
    if (!keep || unread) {
      drainAndClose();
      return;
    }
    // An idle keep-alive connection keeps a small buffer only, so that a thousand of them
    // cost little; a large one from a big request is given back.
    if (buf_.size() == 0 && buf_.capacity() > kKeepBufferBytes) buf_.shrink_to_fit();
    waitForRequest(/*first=*/false);
  }

  // Answers with a fixed response and closes (bad or oversized requests).
  void answerAndClose(std::string_view raw) {
    state_ = State::Writing;
    ex_.reset();
    setDeadline(Clock::now() + srv_->opts.writeTimeout);
    net::async_write(sock_, net::buffer(raw.data(), raw.size()),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec || self->closed_) {
                         self->close();
                         return;
                       }
                       self->drainAndClose();
                     });
  }

  // Shuts the sending side and reads what the client still sends (for a while), so that
  // closing does not reset the connection before the client has read the answer.
  void drainAndClose() {
    if (closed_) return;
    state_ = State::Closing;
    parser_.reset();
    buf_.clear();
    buf_.shrink_to_fit();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    drainBuf_ = std::make_unique<std::array<char, 4096>>();
    drained_ = 0;
    setDeadline(Clock::now() + srv_->opts.drainTimeout);
    drainSome();
  }

  void drainSome() {
    sock_.async_read_some(net::buffer(*drainBuf_),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (self->closed_) return;
                            self->drained_ += n;
                            if (ec || self->drained_ > kMaxDrainBytes) {
                              self->close();
                              return;
                            }
                            self->drainSome();
                          });
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket sock_;
  net::steady_timer timer_;
  std::unique_ptr<net::steady_timer> delay_;  // holds back a deferred answer (replyDelay)
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<std::array<char, 4096>> drainBuf_;
  std::size_t drained_ = 0;
  std::string remote_;
  Clock::time_point requestStart_;
  Clock::time_point deadline_;
  Clock::time_point timerAt_;  // expiry of the pending wait, when timerArmed_
  bool timerArmed_ = false;
  State state_ = State::Idle;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------

void HttpServer::Impl::remove(Connection* c) {
  if (conns.erase(c) > 0) connCount.fetch_sub(1);
  if (stopping && conns.empty()) finishStop();
}

namespace {

// Parses a listen address. host empty: every interface.
Status parseListen(std::string_view addr, std::string& host, unsigned short& port) {
  std::string p;
  if (!splitHostPort(addr, host, p)) {
    return fail("listen tcp {}: address {}: missing port in address", addr, addr);
  }
  if (!text::isDigits(p) || p.size() > 5 || std::stoi(p) > 65535) {
    return fail("listen tcp {}: address {}: invalid port", addr, p);
  }
  port = static_cast<unsigned short>(std::stoi(p));
  return ok();
}

}  // namespace

Status HttpServer::Impl::listenNow() {
  const std::string& addr = opts.listen;
  std::string host;
  unsigned short portNum = 0;
  if (auto st = parseListen(addr, host, portNum); !st) return st;

  std::vector<tcp::endpoint> candidates;
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    // One dual-stack socket serves IPv6 and IPv4; without IPv6, plain IPv4.
    candidates.emplace_back(net::ip::address_v6::any(), portNum);
    candidates.emplace_back(net::ip::address_v4::any(), portNum);
  } else {
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, portNum);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, std::to_string(portNum), ec);
      if (ec || results.empty()) {
        return fail("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no such host");
      }
      // The first IPv4 address, else the first one.
      std::optional<tcp::endpoint> pick;
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          pick = r.endpoint();
          break;
        }
      }
      candidates.push_back(pick ? *pick : results.begin()->endpoint());
    }
  }

  Error lastErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    auto a = std::make_unique<tcp::acceptor>(io);
    error_code ec;
    a->open(ep.protocol(), ec);
    if (ec) {
      lastErr = Error{fmt::format("listen tcp {}: socket: {}", addr, ec.message()), ec.value()};
      continue;  // no IPv6 here: try IPv4
    }
    if (ep.address().is_v6() && wildcard) a->set_option(net::ip::v6_only(false), ec);
    a->set_option(tcp::acceptor::reuse_address(true), ec);
    a->bind(ep, ec);
    if (ec) {
      // A bind failure is final (the port is taken); only a missing address family falls back.
      if (ec == net::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
        lastErr = Error{fmt::format("listen tcp {}: bind: {}", addr, ec.message()), ec.value()};
        continue;
      }
      return std::unexpected(Error{fmt::format("listen tcp {}: bind: {}", addr, ec.message()), ec.value()});
    }
    a->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(Error{fmt::format("listen tcp {}: listen: {}", addr, ec.message()), ec.value()});
    }
    port.store(a->local_endpoint(ec).port());
    acceptors.push_back(std::move(a));
    listened = true;
    return ok();
  }
  return std::unexpected(lastErr);
}

void HttpServer::Impl::startAccept(tcp::acceptor& a) {
  a.async_accept([self = shared_from_this(), &a](const error_code& ec, tcp::socket sock) {
    if (self->stopping || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log::logf("HTTP: 接受连接失败: {}", ec.message());
      if (!self->acceptRetry) self->acceptRetry = std::make_unique<net::steady_timer>(self->io);
      self->acceptRetry->expires_after(std::chrono::milliseconds(100));
      self->acceptRetry->async_wait([self, &a](const error_code& e) {
        if (!e && !self->stopping) self->startAccept(a);
      });
      return;
    }
    auto c = std::make_shared<Connection>(self, std::move(sock));
    self->conns.insert(c.get());
    self->connCount.fetch_add(1);
    c->start();
    self->startAccept(a);
  });
}

void HttpServer::Impl::beginStop(std::chrono::milliseconds grace) {
  if (stopping) return;
  stopping = true;
  stopFlag.store(true);
  error_code ec;
  for (auto& a : acceptors) a->close(ec);
  if (acceptRetry) acceptRetry->cancel();
  std::vector<Connection*> idle;
  for (Connection* c : conns) {
    if (c->state() == Connection::State::Idle) idle.push_back(c);
  }
  for (Connection* c : idle) c->close();
  for (Connection* c : conns) c->sendDeferredNow();
  if (conns.empty()) {
    finishStop();
    return;
  }
  graceTimer = std::make_unique<net::steady_timer>(io);
  graceTimer->expires_after(grace);
  graceTimer->async_wait([self = shared_from_this()](const error_code& e) {
    if (e) return;
    // Requests still in flight are cut; their handlers finish unheard.
    std::vector<Connection*> all(self->conns.begin(), self->conns.end());
    for (Connection* c : all) c->close();
    self->finishStop();
  });
}

void HttpServer::Impl::finishStop() {
  if (graceTimer) graceTimer->cancel();
  work.reset();
}

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(ServerOptions opts, Handler handler, BodyLimitFn bodyLimit)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler), std::move(bodyLimit))) {}

HttpServer::HttpServer(ServerOptions opts, std::shared_ptr<const Router> router)
    : HttpServer(
          std::move(opts), [r = router.get()](const Request& req, Response& res) { r->serve(req, res); },
          [r = router.get()](std::string_view m, std::string_view p) { return r->bodyLimit(m, p); }) {
  impl_->router = std::move(router);
}

HttpServer::~HttpServer() {
  // run() has returned or never ran. Refuse late posts, and run what is still queued (a stop()
  // without run()) so that nothing queued keeps the server's state alive.
  {
    std::lock_guard lk(impl_->postMu);
    impl_->ioDone = true;
  }
  if (!impl_->ran) {
    impl_->work.reset();
    impl_->acceptors.clear();
    impl_->io.restart();
    impl_->io.poll();
  }
}

Status HttpServer::listen() {
  if (impl_->listened) return ok();
  return impl_->listenNow();
}

int HttpServer::port() const { return impl_->port.load(); }

Status HttpServer::run() {
  Impl& s = *impl_;
  if (s.ran) return fail("HTTP: 服务已运行过");
  s.ran = true;
  if (!s.listened) {
    if (auto st = s.listenNow(); !st) return st;
  }
  for (auto& a : s.acceptors) s.startAccept(*a);
  auto runLoop = [&] {
    for (;;) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        log::logf("HTTP: 事件循环异常: {}", e.what());
      }
    }
  };
  runLoop();
  // Stopped. Close whatever is left and let the cancelled operations complete, then refuse
  // further posts and run what was posted in between, so no handler keeps the loop's objects.
  std::vector<Connection*> left(s.conns.begin(), s.conns.end());
  for (Connection* c : left) c->close();
  s.io.restart();
  runLoop();
  {
    std::lock_guard lk(s.postMu);
    s.ioDone = true;
  }
  s.io.restart();
  runLoop();
  s.acceptors.clear();
  s.graceTimer.reset();
  s.acceptRetry.reset();
  return ok();
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  impl_->postFromWorker([self = impl_, grace] { self->beginStop(grace); });
}

std::size_t HttpServer::openConnections() const { return impl_->connCount.load(); }

std::size_t HttpServer::workerThreads() const { return impl_->pool->threads(); }

}  // namespace nerin::http
