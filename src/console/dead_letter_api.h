// The console's dead-letter routes: the records the forwarder set aside after the platform kept
// rejecting them, listed with the platform's answer, and put back into the queue once the cause
// is fixed (forward::DeadLetterRecovery does the work; the route table applies the guards).
#pragma once

#include "http/http.h"

namespace nerin::forward {
class DeadLetterRecovery;
}

namespace nerin::console {

class DeadLetterApi {
 public:
  // The recovery must outlive this object.
  explicit DeadLetterApi(forward::DeadLetterRecovery& recovery) : recovery_(recovery) {}

  // GET ?limit=&offset=: newest first. 200 with ok, total (entries in the file), bad_lines
  // (lines that do not decode, skipped), offset, limit, and entries, each {id, at, time, dev,
  // err, record, requeued, requeued_at and requeued_time (when requeued)}; record is the queue
  // line as text.
  void handleList(const http::Request& req, http::Response& res);

  // POST {"ids":[...]}: puts the chosen entries back into the queue, marked as replays. 200 with
  // ok, requeued (count), already, unknown, invalid (ids skipped), backlog, msg (when ok is
  // false). Audit-logged with the operator's address.
  void handleRequeue(const http::Request& req, http::Response& res);

 private:
  forward::DeadLetterRecovery& recovery_;
};

}  // namespace nerin::console
