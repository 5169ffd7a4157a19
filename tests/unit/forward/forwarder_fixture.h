// Test doubles for the forwarder: an in-memory queue, a source with a per-record or whole-batch
// adapter, a scripted HTTP client, an observer that counts, a log capture and a sleeper that
// records the sleeps it was asked for without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/run_context.h"
#include "forward/forwarder.h"
#include "unit/log_capture.h"
#include "unit/scripted_http.h"

namespace nerin::forward::testing {

// Lines in one segment (number 1); ends are byte offsets just past each line feed.
class MemQueue final : public ForwardQueue {
 public:
  explicit MemQueue(std::vector<std::string> lines) : lines_(std::move(lines)) {
    int64_t off = 0;
    for (const auto& l : lines_) {
      off += static_cast<int64_t>(l.size()) + 1;
      ends_.push_back(off);
    }
  }
  queue::PeekResult peek(size_t max) override {
    std::lock_guard lock(mu_);
    queue::PeekResult r;
    for (size_t i = next_; i < lines_.size() && r.lines.size() < max; ++i) {
      r.lines.push_back(lines_[i]);
      r.ends.push_back(queue::LineEnd{1, ends_[i]});
    }
    return r;
  }
  void commit(uint64_t seg, int64_t off, uint64_t count) override {
    std::lock_guard lock(mu_);
    commits.push_back({seg, off, count});
    size_t i = 0;
    while (i < ends_.size() && ends_[i] <= off) ++i;
    next_ = i;
    consumed += count;
  }
  uint64_t pending() override {
    std::lock_guard lock(mu_);
    return lines_.size() - next_;
  }
  size_t next() {
    std::lock_guard lock(mu_);
    return next_;
  }
  int64_t endOf(size_t i) const { return ends_[i]; }

  struct CommitCall {
    uint64_t seg;
    int64_t off;
    uint64_t count;
  };
  std::vector<CommitCall> commits;  // forwarder task only
  uint64_t consumed = 0;

 private:
  std::mutex mu_;  // guards next_ (the tests read it from their own thread)
  std::vector<std::string> lines_;
  std::vector<int64_t> ends_;
  size_t next_ = 0;
};

// Record lines of the shape {"id":"<id>","dev":"<dev>"}.
inline std::string rec(const std::string& id, const std::string& dev) {
  return fmt::format(R"({{"id":"{}","dev":"{}"}})", id, dev);
}
inline std::string idOf(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  return v.is_object() && v.contains("id") ? v["id"].get<std::string>() : std::string();
}

class FakeSource final : public ForwardSource {
 public:
  bool wholeBatch = false;  // one request for the batch (body: the lines joined by '\n')
  std::string url = "http://127.0.0.1:9/up/";
  std::pair<std::string, std::string> creds;
  std::vector<std::vector<std::string>> misses;

  void maybeReload() override {}
  void noteMiss(const std::vector<std::string>& devs) override { misses.push_back(devs); }
  Result<std::vector<OutReq>> transform(const std::vector<std::string>& records) override {
    std::vector<OutReq> out;
    if (wholeBatch) {
      OutReq r;
      for (const auto& l : records) r.body += (r.body.empty() ? "" : "\n") + l;
      r.contentType = "application/json";
      r.count = records.size();
      out.push_back(std::move(r));
      return out;
    }
    for (const auto& l : records) {
      OutReq r;
      r.first = out.size();
      r.count = 1;
      auto v = nlohmann::json::parse(l, nullptr, false);
      if (v.is_object() && v.value("id", "") != "skip") {
        r.body = l;
        r.dev = v.value("dev", "");
        r.path = "/rec";
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  std::string hospitalURL() override {
    std::lock_guard lock(mu_);
    return url;
  }
  std::pair<std::string, std::string> boxCreds() override { return creds; }

 private:
  std::mutex mu_;
};

using nerin::testing::ScriptedHttp;
using nerin::testing::answer;

class CountingObserver final : public ForwardObserver {
 public:
  void onForwardOK(int64_t n) override { ok += n; }
  void onForwardFail(const std::string& t) override {
    std::lock_guard lock(mu);
    fails.push_back(t);
  }
  void onForwardSkip() override { ++skips; }
  void onPoisonSkip() override { ++poison; }
  void onForwardWasted(int64_t n) override { wasted += n; }
  void onForwardLatency(int64_t) override {}
  void setForwardErr(const std::string& t) override {
    std::lock_guard lock(mu);
    errs.push_back(t);
  }
  void onForwardEvent(const FwdEvent& ev) override {
    std::lock_guard lock(mu);
    events.push_back(ev);
  }

  std::atomic<int64_t> ok{0}, skips{0}, poison{0}, wasted{0};
  std::mutex mu;  // guards the vectors
  std::vector<std::string> fails, errs;
  std::vector<FwdEvent> events;
};

using ScopedLogCapture = nerin::testing::ScopedLog;

// Records the sleeps; cancels the context at the first idle poll (the queue ran dry) or after
// `limit` sleeps, so every run ends by itself.
struct RecordingSleeper {
  std::vector<std::chrono::nanoseconds> asked;
  size_t limit = 2000;
  RunContext* ctx = nullptr;  // the context the forwarder runs under
  Sleeper fn() {
    return [this](const RunContext&, std::chrono::nanoseconds d) {
      asked.push_back(d);
      if (d == std::chrono::milliseconds(500) || asked.size() >= limit) {
        ctx->cancel();
        return false;
      }
      return !ctx->cancelled();
    };
  }
  // The sleeps other than the final idle poll, in seconds.
  std::vector<double> backoffs() const {
    std::vector<double> s;
    for (auto d : asked)
      if (d != std::chrono::milliseconds(500)) s.push_back(std::chrono::duration<double>(d).count());
    return s;
  }
};

// A forwarder wired to the doubles above.
struct Rig {
  explicit Rig(std::vector<std::string> lines) : queue(std::move(lines)) {
    sleeper.ctx = &ctx;
  }
  ForwarderDeps deps() {
    ForwarderDeps d;
    d.queue = &queue;
    d.source = &source;
    d.http = &http;
    d.observer = &obs;
    d.clock = &clock;
    d.sleep = sleeper.fn();
    d.deadLetter = deadLetter.get();
    return d;
  }
  void run(ForwarderSettings s = {}) {
    Forwarder f(std::move(s), deps());
    f.run(ctx);
  }

  RunContext ctx;
  MemQueue queue;
  FakeSource source;
  ScriptedHttp http;
  CountingObserver obs;
  platform::FakeClock clock{platform::Clock::TimePoint{} + std::chrono::seconds(1765870000)};
  RecordingSleeper sleeper;
  std::unique_ptr<DeadLetter> deadLetter;
  // The log while the rig lives.
  std::unique_ptr<ScopedLogCapture> logs = std::make_unique<ScopedLogCapture>();
};

}  // namespace nerin::forward::testing
