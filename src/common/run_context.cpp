/*
 * A flag and a callback list share one mutex, with a condition variable for the waits. cancel
 * swaps the callbacks out under the lock and runs them after releasing it, so a callback may call
 * back into the context.
 */
#include "common/run_context.h"

namespace nerin {

void RunContext::cancel() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& f : run) f();
}

bool RunContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool RunContext::sleepFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return cancelled_; });
}

void RunContext::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_; });
}

void RunContext::onCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

}  // namespace nerin
