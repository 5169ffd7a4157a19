/*
 * Handles the replay route. It checks that the request is a POST with a JSON object body, reads
 * devid, from and to as optional strings and run as an optional boolean, and passes them to
 * Replayer::exec. The result is mapped onto a JSON reply. Only a successful run is logged,
 * together with the client's IP.
 */
#include "console/replay_api.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "forward/replay.h"
#include "http/http_conventions.h"

namespace nerin::console {

void ReplayApi::handleReplay(const http::Request& req, http::Response& res) {
  if (req.method != "POST") return http::writeRefusal(res, 405, "POST only");
  nlohmann::json doc;
  if (!http::readJSON(req, res, doc)) return;
  std::string devid, from, to;
  bool run = false;
  // Members of the wrong type are a malformed request, like a body that does not decode.
  auto str = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool shapeOK = doc.is_object() && str("devid", devid) && str("from", from) && str("to", to);
  if (shapeOK) {
    if (auto it = doc.find("run"); it != doc.end() && !it->is_null()) {
      if (it->is_boolean()) {
        run = it->get<bool>();
      } else {
        shapeOK = false;
      }
    }
  }
  if (!shapeOK) {
    http::answerBadJSON(res);
    return;
  }

  // Reached only once every member has the right type.
  const forward::ReplayResult r = replayer_.exec(devid, from, to, run);
  nlohmann::json out = {{"ok", r.ok},           {"matched", r.matched},
                        {"treat", r.treat},     {"bp", r.bp},
                        {"first_ts", r.firstTs}, {"last_ts", r.lastTs},
                        {"skipped", r.skipped}};
  if (!r.msg.empty()) out["msg"] = r.msg;
  // enqueued is reported only when run is true, and backlog only when that run also succeeded.
  if (run) {
    out["enqueued"] = r.enqueued;
    if (r.ok) out["backlog"] = r.backlog;
  }
  if (run && r.ok) {
    log::logf("重推:devid={} 范围 {} ~ {} 入队 {} 条(treat {} / bp {},操作 IP {})",
              text::trim(devid), text::trim(from), text::trim(to), r.enqueued, r.treat, r.bp,
              http::clientIP(req));
  }
  // Always 200, including when ok is false; the outcome is carried in the body.
  http::writeJSON(res, 200, out);
}

}  // namespace nerin::console
