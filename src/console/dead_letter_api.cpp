/*
 * Console handlers for the dead-letter records: a paged list and the requeue of chosen records.
 * Both pass the work to recovery_ and only shape its answer. handleList reads and clamps limit and
 * offset from the query. handleRequeue takes a JSON body {"ids": [strings]}, logs the counts with
 * the client's IP and answers with the outcome of each id. Members of both answers are written in
 * name order.
 */
#include "console/dead_letter_api.h"

#include <charconv>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"
#include "forward/dead_letter.h"
#include "http/http_conventions.h"

namespace nerin::console {

namespace {

// A non-negative decimal query value; dflt when absent or not a number.
int64_t queryCount(const http::Request& req, std::string_view key, int64_t dflt) {
  const std::string s = text::trimCopy(req.query(key));
  int64_t v = 0;
  // from_chars accepts a leading '-' but not '+', and it reports out_of_range on overflow. So
  // "-3", "+5", "10x" and a 20-digit number all give dflt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return dflt;
  return v;
}

void writeIds(json::Writer& w, std::string_view key, const std::vector<std::string>& ids) {
  w.key(key).beginArray();
  for (const auto& id : ids) w.value(id);
  w.endArray();
}

}  // namespace

void DeadLetterApi::handleList(const http::Request& req, http::Response& res) {
  if (!http::requireMethod(req, res, "GET")) return;
  int64_t limit = queryCount(req, "limit", forward::kDeadLetterPageDefault);
  // queryCount lets 0 through, so limit=0 falls back to the default page size instead of asking
  // for an empty page.
  if (limit < 1) limit = forward::kDeadLetterPageDefault;
  // A larger request, such as limit=100000, is cut to kDeadLetterPageMax.
  if (limit > static_cast<int64_t>(forward::kDeadLetterPageMax)) limit = forward::kDeadLetterPageMax;
  const int64_t offset = queryCount(req, "offset", 0);

  auto page = recovery_.list(static_cast<size_t>(offset), static_cast<size_t>(limit));
  // A failed read is answered with status 200 and a refusal message, not an HTTP error.
  if (!page) return http::writeRefusal(res, 200, page.error().message);

  json::Writer w;
  w.beginObject();
  w.field("bad_lines", static_cast<long long>(page->badLines));
  w.key("entries").beginArray();
  for (const forward::DeadLetterItem& it : page->items) {
    const forward::DeadLetterEntry& e = it.entry;
    w.beginObject();
    w.field("id", e.id);
    w.field("at", static_cast<long long>(e.at));
    w.field("time", e.time);
    w.field("dev", e.dev);
    w.field("err", e.err);
    w.field("record", e.record);
    // A requeuedAt of 0 means the entry has not been requeued, so the time members are left out.
    w.field("requeued", it.requeuedAt != 0);
    if (it.requeuedAt != 0) {
      w.field("requeued_at", static_cast<long long>(it.requeuedAt));
      w.field("requeued_time", timeutil::cstDateTime(timeutil::fromUnix(it.requeuedAt)));
    }
    w.endObject();
  }
  w.endArray();
  w.field("limit", static_cast<long long>(limit));
  w.field("offset", static_cast<long long>(offset));
  w.field("ok", true);
  w.field("total", static_cast<long long>(page->total));
  w.endObject();
  http::writeJSON(res, 200, w);
}

void DeadLetterApi::handleRequeue(const http::Request& req, http::Response& res) {
  nlohmann::json doc;
  if (!http::readJSON(req, res, doc)) return;
  std::vector<std::string> ids;
  // A body that is not an object, or has no ids array, is answered as bad JSON.
  auto it = doc.is_object() ? doc.find("ids") : doc.end();
  if (it == doc.end() || !it->is_array()) return http::answerBadJSON(res);
  for (const auto& v : *it) {
    // A single element that is not a string rejects the whole request, and nothing is requeued.
    if (!v.is_string()) return http::answerBadJSON(res);
    ids.push_back(v.get<std::string>());
  }
  if (ids.empty()) return http::writeRefusal(res, 200, "未选择记录");

  const forward::RequeueResult r = recovery_.requeue(ids);
  // Skipped counts the ids that were already requeued, unknown or invalid. For example, 2 already
  // plus 1 unknown gives 3.
  const size_t skipped = r.already.size() + r.unknown.size() + r.invalid.size();
  if (r.ok) {
    log::logf("死信:重新入队 {} 条,跳过 {} 条(操作 IP {})", r.requeued.size(), skipped,
              http::clientIP(req));
  } else {
    log::logf("死信:重新入队 {} 条,跳过 {} 条,{}(操作 IP {})", r.requeued.size(), skipped, r.msg,
              http::clientIP(req));
  }

  json::Writer w;
  w.beginObject();
  writeIds(w, "already", r.already);
  w.field("backlog", static_cast<unsigned long long>(r.backlog));
  writeIds(w, "invalid", r.invalid);
  // msg is present only when the requeue failed; the id lists are written either way.
  if (!r.ok) w.field("msg", r.msg);
  w.field("ok", r.ok);
  w.field("requeued", static_cast<unsigned long long>(r.requeued.size()));
  writeIds(w, "unknown", r.unknown);
  w.endObject();
  http::writeJSON(res, 200, w);
}

}  // namespace nerin::console
