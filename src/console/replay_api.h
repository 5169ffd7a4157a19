// The console's replay route: counts or re-sends a device's readings of a time range
// (forward::Replayer does the work; the route table applies the write guard).
#pragma once

#include "http/http.h"

namespace nerin::forward {
class Replayer;
}

namespace nerin::console {

class ReplayApi {
 public:
  // The replayer must outlive this object.
  explicit ReplayApi(forward::Replayer& replayer) : replayer_(replayer) {}

  // POST {"devid","from","to","run"}: 200 with ok, matched, treat, bp, first_ts, last_ts,
  // skipped, msg (when set); with run also enqueued, and backlog after a successful run.
  void handleReplay(const http::Request& req, http::Response& res);

 private:
  forward::Replayer& replayer_;
};

}  // namespace nerin::console
