// A cancellable run context: the normal run cancels it to stop the gateway, and every
// background task watches it. Every wait on it ends at once when it is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace nerin {

class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // Cancels the context (idempotent): wakes every waiter and runs the registered callbacks
  // once, on the cancelling thread, outside the context's lock.
  void cancel();
  bool cancelled() const;

  // Sleeps for up to d. Returns true when the full time passed, false when the context was
  // (or already is) cancelled.
  bool sleepFor(std::chrono::nanoseconds d) const;
  // Blocks until the context is cancelled.
  void wait() const;
  // Registers f to run when the context is cancelled; runs it at once when already cancelled.
  void onCancel(std::function<void()> f);

 private:
  mutable std::mutex mu_;  // guards cancelled_ and callbacks_
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace nerin
