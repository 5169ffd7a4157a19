/*
 * Carries out named operations on a box for the console's /api/box/op request. The operation name
 * is looked up in a fixed table giving method, path, accepted parameter keys, fixed parameters and
 * whether it writes or streams; the device id is turned into an IP through the registry. Write
 * operations get a token: the box's own from /config, else the gateway's. A 200 answer to
 * cfg-access with on=1 is followed by two more calls that confirm the restriction, and start, stop
 * and probe report the running state and source through the noteRun and noteSrc callbacks.
 */
#include "box/box_ops.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"
#include "ledger/registry.h"

namespace nerin::box {

namespace {

using Params = std::map<std::string, std::string>;

// What a box says about the restriction of its face (/cfg/access and the access part of
// /probe). Absent members stay nullopt.
struct AccessStatus {
  // Each stays nullopt when its member is absent or null; a member of the wrong type rejects the
  // whole body instead.
  std::optional<long long> ok;
  std::optional<long long> onlyGateway;
  std::optional<std::string> pending;
};

// nullopt unless body is a JSON object whose members, where present, have the expected types.
std::optional<AccessStatus> decodeAccess(const std::string& body) {
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object, so it
  // ends as nullopt like any non-object.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  AccessStatus a;
  // Returns false only for a present, non-null member that is not an integer, so a float such as
  // 1.0 is refused.
  auto intMember = [&](const char* name, std::optional<long long>& out) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    out = it->get<long long>();
    return true;
  };
  if (!intMember("ok", a.ok) || !intMember("access_only_gateway", a.onlyGateway)) {
    return std::nullopt;
  }
  if (auto it = doc.find("access_pending"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.pending = it->get<std::string>();
  }
  return a;
}

// An absent member compares unequal to 1, so both must be present and equal 1.
bool restricted(const AccessStatus& a) { return a.ok == 1 && a.onlyGateway == 1; }

// The running state a box reports after start, stop and probe.
struct RunState {
  std::optional<long long> ok;
  std::optional<long long> running;
  std::optional<std::string> src;
};

std::optional<RunState> decodeRunState(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  RunState r;
  // The pairs hold pointers into r, so each found member is written straight into it.
  for (auto [name, out] : {std::pair{"ok", &r.ok}, std::pair{"running", &r.running}}) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_number_integer() && !it->is_number_unsigned()) return std::nullopt;
    *out = it->get<long long>();
  }
  if (auto it = doc.find("src"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.src = it->get<std::string>();
  }
  return r;
}

// A missing or non-string member gives "", which callers treat as no value.
std::string stringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Trimming first lets " box-1 " pass and come back as "box-1".
Result<std::string> checkedDevid(const std::string& devid) {
  std::string id = text::trimCopy(devid);
  if (!ledger::acceptableDevid(id)) return fail(kMsgBadDevid);
  return id;
}

// Refusals go out with HTTP 200, so the console reads the reason from the body.
void answerFailure(http::Response& res, const std::string& msg) {
  http::writeRefusal(res, 200, msg);
}

}  // namespace

const std::map<std::string, BoxOpSpec, std::less<>>& boxOpTable() {
  // Built once on first use; std::less<> lets findBoxOp look up a string_view without building a
  // string.
  static const std::map<std::string, BoxOpSpec, std::less<>> table = {
      {"probe", {"GET", "/probe", {}, false, false, {}}},
      {"state", {"GET", "/state", {}, false, false, {}}},
      {"version", {"GET", "/version", {}, false, false, {}}},
      {"config", {"GET", "/config", {}, false, false, {}}},
      {"diag", {"GET", "/diag", {}, false, true, {}}},
      {"hwinfo", {"GET", "/hwinfo", {}, false, false, {}}},
      {"stop", {"POST", "/stop", {}, true, false, {}}},
      {"sta-off", {"POST", "/cfg/wifi-sta", {}, true, true, {{"off", "1"}}}},
      {"start",
       {"POST",
        "/start",
        {"src", "port", "peer", "dev", "baud", "brand", "model", "devid", "url", "token",
         "interval"},
        true,
        false,
        {}}},
      {"cfg-wan", {"POST", "/cfg/wan", {"ip", "mask", "gw", "dns"}, true, false, {}}},
      {"cfg-wifi", {"POST", "/cfg/wifi", {"ssid", "key"}, true, false, {}}},
      {"cfg-console", {"POST", "/cfg/console", {"on", "mins"}, true, false, {}}},
      {"cfg-access", {"POST", "/cfg/access", {"on"}, true, false, {}}},
      {"ota", {"POST", "/ota", {"url"}, true, true, {}}},
  };
  return table;
}

const BoxOpSpec* findBoxOp(std::string_view name) {
  const auto& table = boxOpTable();
  // The name is trimmed, so " probe " finds probe.
  auto it = table.find(text::trim(name));
  return it == table.end() ? nullptr : &it->second;
}

std::chrono::milliseconds boxOpTimeout(const BoxOpSpec& spec) {
  // Operations marked stream get kBoxOpStreamTimeout, all others kBoxOpTimeout.
  return spec.stream ? kBoxOpStreamTimeout : kBoxOpTimeout;
}

// Only the spec's keys with a non-blank value are taken, in spec order and untrimmed; fixed pairs
// then overwrite them, and a non-empty token overwrites last. E.g. start with src=uart, port=" ",
// token=x and write token T gives src=uart, token=T.
QueryList boxOpQuery(const BoxOpSpec& spec, const Params& params, const std::string& token) {
  QueryList q;
  auto set = [&q](const std::string& name, const std::string& value) {
    for (auto& [n, v] : q) {
      if (n == name) {
        v = value;
        return;
      }
    }
    q.emplace_back(name, value);
  };
  for (const auto& key : spec.keys) {
    auto it = params.find(key);
    if (it != params.end() && !text::trim(it->second).empty()) set(key, it->second);
  }
  for (const auto& [name, value] : spec.fixed) set(name, value);
  if (!token.empty()) set("token", token);
  return q;
}

// Re-encodes /config without its token; a body that is not a JSON object becomes "" rather than
// passing through with the token.
std::string stripConfigToken(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return "";
  doc.erase("token");
  json::Writer w;
  w.value(doc);
  return w.take();
}

BoxOps::BoxOps(BoxOpsDeps deps) : d_(std::move(deps)) {}

// Only enrolled devices resolve here: the registry entry's MAC goes to boxAddr.
Result<std::string> BoxOps::boxIPFor(const std::string& devid) const {
  auto id = checkedDevid(devid);
  if (!id) return id;
  auto entry = d_.registry->deviceEntry(*id);
  if (!entry) return fail(kMsgNotEnrolled);
  return d_.registry->boxAddr(*id, entry->mac);
}

// No enrolment is needed: boxAddr is asked with no MAC.
Result<std::string> BoxOps::pendingBoxIP(const std::string& devid) const {
  auto id = checkedDevid(devid);
  if (!id) return id;
  return d_.registry->boxAddr(*id, "");
}

// Enrolled first, then pending; when both fail the first error is returned, so the caller sees the
// bad-devid or not-enrolled message.
Result<std::string> BoxOps::resolveBoxIP(const std::string& devid) const {
  auto ip = boxIPFor(devid);
  if (ip) return ip;
  if (auto pending = pendingBoxIP(devid)) return pending;
  return ip;
}

Status BoxOps::verifyBoxAt(const std::string& ip, const std::string& mac) const {
  const std::string want = ledger::normMac(mac);
  // With no MAC to compare against, any box at the address is accepted without a call.
  if (want.empty()) return ok();
  BoxCall c;
  c.path = "/probe";
  c.timeout = kPlacementTimeout;
  c.maxBody = kBoxOpMaxBody;
  auto res = d_.client->call(ip, c);
  if (!res) return fail("盒子不可达({}:{}): {}", ip, kBoxPort, res.error());
  // A non-2xx status is treated as an unreadable identity.
  auto doc = res->status >= 200 && res->status <= 299
                 ? nlohmann::json::parse(res->body, nullptr, false)
                 : nlohmann::json();
  if (!doc.is_object()) {
    return fail("无法确认 {} 上应答的是不是这台盒子(读不到它的身份信息)", ip);
  }
  // box_id wins and mac is the fallback; both sides pass through normMac before they are compared.
  std::string got = ledger::normMac(stringMember(doc, "box_id"));
  if (got.empty()) got = ledger::normMac(stringMember(doc, "mac"));
  if (got.empty()) {
    return fail("无法确认 {} 上应答的是不是这台盒子(应答里没有身份信息)", ip);
  }
  if (got != want) {
    return fail("地址 {} 上现在是另一台盒子({}),不是这台({})", ip, ledger::fmtMacColon(got),
                ledger::fmtMacColon(want));
  }
  return ok();
}

Result<ledger::BoxLedger> BoxOps::readBoxLedger(const std::string& devid) const {
  // The pending lookup lets a box that is not yet enrolled be read, after verifyBoxAt checks the
  // MAC the registry last saw for it.
  auto ip = pendingBoxIP(devid);
  if (!ip) return std::unexpected(ip.error());
  const std::string id = text::trimCopy(devid);
  if (auto st = verifyBoxAt(*ip, d_.registry->seenMacOf(id)); !st) {
    return std::unexpected(st.error());
  }
  BoxCall c;
  c.path = "/config";
  c.timeout = kPlacementTimeout;
  c.maxBody = kBoxOpMaxBody;
  auto res = d_.client->call(*ip, c);
  if (!res) return fail("盒子不可达({}:{}): {}", *ip, kBoxPort, res.error());
  if (res->status < 200 || res->status > 299) {
    // (formatted here: fail(text, int) would take the status for an error code)
    return fail(fmt::format("盒子 /config 回 HTTP {}", res->status));
  }
  nlohmann::json doc;
  // Parsing with exceptions here puts the parser's own message into the error text.
  try {
    doc = nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::exception& e) {
    return fail("盒子 /config 不是合法 JSON(疑似旧固件返回了首页): {}", e.what());
  }
  if (!doc.is_object()) {
    return fail("盒子 /config 不是合法 JSON(疑似旧固件返回了首页): 应答是 {} 而不是对象",
                doc.type_name());
  }
  return ledger::boxLedgerFromConfig(doc);
}

// The reader captures this, so it must not outlive this BoxOps.
ledger::BoxLedgerReader BoxOps::ledgerReader() const {
  return [this](const std::string& devid) { return readBoxLedger(devid); };
}

std::string BoxOps::boxWriteToken(const std::string& ip) const {
  std::string token = d_.client->tokenFromConfig(ip, kWriteTokenTimeout);
  // The box's own token wins; the gateway token is used when /config yields none.
  return token.empty() ? d_.gatewayToken : token;
}

Result<BoxOpResult> BoxOps::boxOp(const std::string& devid, const std::string& op,
                                  const Params& params) const {
  const std::string name = text::trimCopy(op);
  const BoxOpSpec* spec = findBoxOp(name);
  if (spec == nullptr) return fail(kMsgUnknownOp);
  auto ip = resolveBoxIP(devid);
  if (!ip) return std::unexpected(ip.error());
  const std::string id = text::trimCopy(devid);

  // Read-only operations carry no token and skip the /config call.
  const std::string token = spec->write ? boxWriteToken(*ip) : std::string();
  BoxCall c;
  c.method = spec->method;
  c.path = spec->path;
  c.query = boxOpQuery(*spec, params, token);
  c.timeout = boxOpTimeout(*spec);
  c.maxBody = kBoxOpMaxBody;
  auto res = d_.client->call(*ip, c);
  if (!res) return fail("盒子不可达({}:{}): {}", *ip, kBoxPort, res.error());

  BoxOpResult out{*ip, res->status, std::move(res->contentType), std::move(res->body)};
  // Only a 200 answer with on exactly "1" is confirmed; a failed confirmation replaces the whole
  // result with an error even though the box answered.
  if (name == "cfg-access" && out.status == 200) {
    auto on = params.find("on");
    if (on != params.end() && on->second == "1") {
      auto confirmed = confirmBoxAccess(*ip, token, out.body);
      if (!confirmed) return std::unexpected(confirmed.error());
      out.body = std::move(*confirmed);
    }
  }
  const bool ok2xx = out.status >= 200 && out.status <= 299;
  if (ok2xx && (name == "start" || name == "stop" || name == "probe")) {
    auto state = decodeRunState(out.body);
    // An absent ok counts as success; any other value means the box refused, so nothing is
    // recorded.
    if (state && (!state->ok || *state->ok == 1)) {
      if (state->running && d_.noteRun) d_.noteRun(id, static_cast<int>(*state->running));
      if (d_.noteSrc) {
        if (state->src) d_.noteSrc(id, *state->src);
        // The source asked for wins over the one the box reported.
        if (auto src = params.find("src"); name == "start" && src != params.end()) {
          d_.noteSrc(id, src->second);
        }
      }
    }
  }
  return out;
}

// The first answer must show the restriction on with a pending code; a probe over a fresh
// connection must show the same code; then confirm=code is posted on another fresh connection.
Result<std::string> BoxOps::confirmBoxAccess(const std::string& ip, const std::string& token,
                                             const std::string& answer) const {
  auto first = decodeAccess(answer);
  if (!first || !restricted(*first) || !first->pending) return fail(kMsgAccessNotApplied);
  const std::string code = *first->pending;

  // The box now serves only the gateway: check over a connection of its own, as the box sees
  // any new peer, that the gateway still gets in.
  BoxCall probe;
  probe.path = "/probe";
  probe.timeout = kBoxOpTimeout;
  probe.maxBody = kBoxSmallBody;
  probe.freshConnection = true;
  auto seen = d_.client->call(ip, probe);
  if (!seen) {
    return fail("前置机连接验证失败,未确认的限制将在 60 秒内自动撤销: {}", seen.error());
  }
  auto probed = seen->status == 200 ? decodeAccess(seen->body) : std::nullopt;
  if (!probed || !restricted(*probed) || probed->pending != code) return fail(kMsgAccessMismatch);
  // An empty pending code means nothing awaits confirmation, so the first answer stands.
  if (code.empty()) return answer;

  BoxCall confirm;
  confirm.method = "POST";
  confirm.path = "/cfg/access";
  confirm.query = {{"confirm", code}};
  if (!token.empty()) confirm.query.emplace_back("token", token);
  confirm.timeout = kBoxOpTimeout;
  confirm.maxBody = kBoxSmallBody;
  confirm.freshConnection = true;
  auto done = d_.client->call(ip, confirm);
  if (!done) return fail("访问限制保存结果未确认,请重新读取状态: {}", done.error());
  auto saved = done->status == 200 ? decodeAccess(done->body) : std::nullopt;
  // pending must be present and empty; an absent one also fails, since nullopt is unequal to "".
  if (!saved || !restricted(*saved) || saved->pending != std::string()) {
    return fail(kMsgAccessUnsaved);
  }
  return std::move(done->body);
}

namespace {

// The request of /api/box/op as the console sends it; nullopt when the body is not that shape.
struct OpRequest {
  std::string devid, op;
  Params params;
};

// get throws on a wrong type, e.g. a numeric devid or a non-string params value, and that becomes
// nullopt; absent or null members stay empty.
std::optional<OpRequest> parseOpRequest(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  OpRequest r;
  try {
    if (auto it = body.find("devid"); it != body.end() && !it->is_null()) r.devid = it->get<std::string>();
    if (auto it = body.find("op"); it != body.end() && !it->is_null()) r.op = it->get<std::string>();
    if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
      r.params = it->get<Params>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Only op is trimmed here; devid is trimmed later by checkedDevid.
  r.op = text::trimCopy(r.op);
  return r;
}

}  // namespace

// Decided from the body alone, without calling the box; a non-POST, an oversized body or an
// unreadable one counts as not changing anything.
bool BoxOps::changesBox(const http::Request& req) {
  if (req.method != "POST" || req.bodyTooLarge) return false;
  auto r = parseOpRequest(nlohmann::json::parse(req.body, nullptr, false));
  if (!r) return false;
  const BoxOpSpec* spec = findBoxOp(r->op);
  return spec != nullptr && spec->write;
}

void BoxOps::handleBoxOp(const http::Request& req, http::Response& res) {
  nlohmann::json doc;
  if (!http::readJSON(req, res, doc)) return;
  auto parsed = parseOpRequest(doc);
  if (!parsed) {
    http::answerBadJSON(res);
    return;
  }
  const std::string& devid = parsed->devid;
  const std::string& name = parsed->op;
  const Params& params = parsed->params;
  const BoxOpSpec* spec = findBoxOp(name);
  if (spec == nullptr) {
    answerFailure(res, kMsgUnknownOp);
    return;
  }
  // The box's /config carries its write token: only a caller who may write gets to see it.
  const bool hideToken = name == "config" && !(d_.mayWrite && d_.mayWrite(req));

  auto result = boxOp(devid, name, params);
  const std::string id = text::trimCopy(devid);
  if (!result) {
    // Only write operations are logged, failures included, with the caller's IP.
    if (spec->write) {
      log::logf("盒子操作: {} 失败 devid={}: {}(操作 IP {})", name, text::quote(id), result.error(),
                http::clientIP(req));
    }
    answerFailure(res, result.error().message);
    return;
  }
  if (spec->write) {
    log::logf("盒子操作: {} devid={} 盒子 {} 回 HTTP {}(操作 IP {})", name, id, result->ip,
              result->status, http::clientIP(req));
  }
  // The token is taken only out of the body sent back to the caller.
  if (hideToken) result->body = stripConfigToken(result->body);
  json::SortedObject answer;
  // The answer is always HTTP 200; the box's own status travels in http.
  answer.set("ok", true)
      .set("http", result->status)
      .set("ctype", result->ctype)
      .set("body", result->body)
      .set("ip", result->ip);
  http::writeJSON(res, 200, http::RawJSON{answer.encode()});
}

}  // namespace nerin::box
