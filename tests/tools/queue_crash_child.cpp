// Crash driver for the disk queue test: appends batches from several threads until it is
// killed, and prints each batch once the queue has acknowledged it:
//   A <cycle> <thread> <batch> <lines>
// A reader thread peeks all along and exits with status 3 if it ever sees a malformed line.
// Without a kill it stops by itself after 20 seconds.
//
// usage: queue_crash_child <dir> <cycle> <threads> <segment bytes>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "queue/disk_queue.h"

namespace {

// Deterministic content, so the test can rebuild every line byte for byte.
std::string crashLine(int cycle, int thread, int batch, int i) {
  int pad = (batch * 7 + i * 13 + thread) % 200 + 100;
  return fmt::format("{{\"c\":{},\"t\":{},\"b\":{},\"i\":{},\"pad\":\"{}\"}}", cycle, thread,
                     batch, i, std::string(static_cast<size_t>(pad), 'x'));
}

bool wellFormed(const std::string& l) {
  return l.size() > 20 && l.rfind("{\"c\":", 0) == 0 && l.back() == '}' &&
         l.find('\n') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <dir> <cycle> <threads> <segment bytes>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int cycle = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  nerin::queue::QueueOptions opt;
  opt.segmentBytes = std::strtoull(argv[4], nullptr, 10);
  auto q = nerin::queue::openQueueWithSpill(dir, "", 0, int64_t{1} << 40, opt);
  if (!q) {
    std::fprintf(stderr, "open: %s\n", q.error().message.c_str());
    return 1;
  }
  nerin::queue::DiskQueue& queue = **q;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::mutex outMu;
  std::atomic<bool> stop{false};

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int b = 0; !stop && std::chrono::steady_clock::now() < deadline; ++b) {
        std::vector<std::string> batch;
        int n = 1 + (b * 5 + t) % 8;
        for (int i = 0; i < n; ++i) batch.push_back(crashLine(cycle, t, b, i));
        if (!queue.Append(batch)) continue;
        std::lock_guard lock(outMu);
        std::printf("A %d %d %d %d\n", cycle, t, b, n);
        std::fflush(stdout);
      }
    });
  }
  std::thread reader([&] {
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      auto p = queue.Peek(500);
      for (const auto& l : p.lines) {
        if (!wellFormed(l)) {
          std::fprintf(stderr, "broken line: %s\n", l.c_str());
          std::_Exit(3);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  return 0;
}
