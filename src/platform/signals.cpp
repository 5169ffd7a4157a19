/*
 * Blocks signals in the calling thread's mask and runs a thread that takes them synchronously with
 * sigtimedwait, calling the callback there. The destructor sets the stop flag and joins, and the
 * 100 ms wait timeout lets the thread see that flag within one tick.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace nerin::platform {

void blockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void blockStopSignals() { blockSignals({SIGINT, SIGTERM}); }

SignalWatcher::SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> onSignal)
    : signals_(signals), onSignal_(std::move(onSignal)) {
  thread_ = std::thread([this] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals_) sigaddset(&set, s);
    // A short wait so that the destructor's stop request is seen promptly.
    const timespec tick{0, 100 * 1000 * 1000};
    while (!stop_.load()) {
      // sigtimedwait returns -1 on timeout or interruption, so only a delivered signal reaches
      // onSignal_.
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig > 0) onSignal_(sig);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace nerin::platform
