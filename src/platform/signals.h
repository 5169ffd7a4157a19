// Stop signals. blockStopSignals() is called at the very start of main, before any thread
// exists, so that every thread inherits the blocked mask and the signals are only ever taken
// by the SignalWatcher's thread (no handler runs on an arbitrary thread).
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace nerin::platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts later).
void blockStopSignals();
// Blocks further signals the same way (the service run also takes SIGHUP).
void blockSignals(std::initializer_list<int> signals);
// The blocked mask is inherited by child processes across exec: code that starts a child
// resets it there (posix_spawnattr_setsigmask with an empty set), or the child would ignore
// the stop signals it is sent.

// Waits for the given signals on its own thread and calls onSignal(signo) there, once per
// delivered signal, until destroyed. The signals must be blocked (blockStopSignals).
class SignalWatcher {
 public:
  SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::vector<int> signals_;
  std::function<void(int)> onSignal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nerin::platform
