/*
 * Opens the signed control envelope from a heartbeat answer and hands its orders to the gateway.
 * openControl splits the envelope at its first dot, verifies the Ed25519 signature over the
 * payload bytes, reads the payload with strict typed readers, checks version, target gateway and
 * challenge, then decrypts the optional password and remote-assist blobs with AES-256-GCM under
 * keys derived from the vendor token. applyControl passes each part to its callback in
 * ControlSinks, logging when one is not wired. ControlHandler::onEnvelope joins the two; any
 * failure in openControl means nothing is applied.
 */
#include "cloud/control.h"

#include <limits>

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_util.h"

namespace nerin::cloud {

namespace {

using nlohmann::json;

// Typed reading of the payload. A member that is absent or null keeps its zero value; a
// member of another type refuses the whole payload, so a mistyped instruction is never half
// understood. Error texts name the member's path.

Status readStr(const json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail("{}{} 应为字符串", where, key);
  // Only a present string overwrites out; otherwise out keeps whatever the caller had in it.
  out = it->get<std::string>();
  return ok();
}

Status readInt(const json& obj, const char* key, int64_t& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  // Non-negative integers can arrive as unsigned, so they are range-checked here; 2^63 is refused
  // instead of turning negative.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("{}{} 超出整数范围", where, key);
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return ok();
  }
  // A number written with a fraction or exponent, such as 1.0, is a float and is refused.
  if (!it->is_number_integer()) return fail("{}{} 应为整数", where, key);
  out = it->get<int64_t>();
  return ok();
}

// Type check only; the value is not kept.
Status readBool(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || it->is_boolean()) return ok();
  return fail("{}{} 应为布尔值", where, key);
}

// Type check only; the elements are not kept.
Status readStrList(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail("{}{} 应为列表", where, key);
  for (const auto& v : *it) {
    if (!v.is_string()) return fail("{}{} 的元素应为字符串", where, key);
  }
  return ok();
}

// The member key as an object; nullptr when absent or null.
Result<const json*> member(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail("{}{} 应为对象", where, key);
  return &*it;
}

// The member key as a list of objects (null elements are skipped); empty when absent.
Result<std::vector<const json*>> objectList(const json& obj, const char* key,
                                            std::string_view where) {
  std::vector<const json*> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("{}{} 应为列表", where, key);
  for (const auto& v : *it) {
    // [null, {...}] gives one entry.
    if (v.is_null()) continue;
    if (!v.is_object()) return fail("{}{} 的元素应为对象", where, key);
    out.push_back(&v);
  }
  return out;
}

Result<EncBlob> readBlob(const json& obj, std::string_view where) {
  EncBlob b;
  if (auto st = readStr(obj, "n", b.n, where); !st) return std::unexpected(st.error());
  if (auto st = readStr(obj, "c", b.c, where); !st) return std::unexpected(st.error());
  return b;
}

Result<ledger::DevMetaMsg> readDevMeta(const json& obj) {
  ledger::DevMetaMsg m;
  if (auto st = readInt(obj, "rev", m.rev, "dm."); !st) return std::unexpected(st.error());
  auto items = objectList(obj, "items", "dm.");
  if (!items) return std::unexpected(items.error());
  for (const json* item : *items) {
    ledger::DevMetaItem it;
    if (auto st = readStr(*item, "devid", it.devid, "dm.items[]."); !st) return std::unexpected(st.error());
    if (auto st = readStr(*item, "sn", it.sn, "dm.items[]."); !st) return std::unexpected(st.error());
    m.items.push_back(std::move(it));
  }
  return m;
}

Result<forward::ReplayMsg> readJob(const json& obj) {
  // The five strings are type-checked into m, and raw keeps the whole object, members beyond these
  // included, for the job sink.
  forward::ReplayMsg m;
  for (auto [key, field] : {std::pair{"id", &m.id}, {"devid", &m.devid}, {"from", &m.from},
                            {"to", &m.to}, {"kind", &m.kind}}) {
    if (auto st = readStr(obj, key, *field, "rj."); !st) return std::unexpected(st.error());
  }
  m.raw = obj;
  return m;
}

Result<LedgerRestoreList> readLedgerList(const json& obj) {
  LedgerRestoreList l;
  if (auto st = readInt(obj, "rev", l.rev, "lr."); !st) return std::unexpected(st.error());
  if (auto st = readStr(obj, "src_gw", l.srcGw, "lr."); !st) return std::unexpected(st.error());
  if (auto st = readInt(obj, "at", l.at, "lr."); !st) return std::unexpected(st.error());
  auto items = objectList(obj, "items", "lr.");
  if (!items) return std::unexpected(items.error());
  static constexpr const char* kStrings[] = {"key",    "devid",  "bed",      "dept",
                                             "dept_code", "machine_no", "note", "sn",
                                             "port",   "lan_ip", "dev_type", "dev_model",
                                             "serial_no"};
  for (const json* item : *items) {
    // Scratch outputs: item values are only type-checked here; the restore itself works from doc.
    std::string s;
    int64_t n = 0;
    for (const char* key : kStrings) {
      if (auto st = readStr(*item, key, s, "lr.items[]."); !st) return std::unexpected(st.error());
    }
    if (auto st = readBool(*item, "sn_draft", "lr.items[]."); !st) return std::unexpected(st.error());
    if (auto st = readStrList(*item, "treat_modes", "lr.items[]."); !st) return std::unexpected(st.error());
    if (auto st = readInt(*item, "at", n, "lr.items[]."); !st) return std::unexpected(st.error());
  }
  // The count feeds the log line in applyControl.
  l.items = items->size();
  l.doc = obj;
  return l;
}

// The signed payload, read but not yet checked.
struct Payload {
  int64_t v = 0;
  std::string id;
  std::string cn;
  int64_t iat = 0;
  std::optional<EncBlob> rp;
  std::optional<EncBlob> ra;
  std::optional<ledger::DevMetaMsg> dm;
  std::optional<forward::ReplayMsg> rj;
  std::optional<LedgerRestoreList> lr;
};

// The throwing parse is used so the parser's message becomes the error text. Members are read in a
// fixed order and the first failure ends parsing.
Result<Payload> parsePayload(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return fail("{}", e.what());
  }
  if (!doc.is_object()) return fail("载荷不是 JSON 对象");
  Payload p;
  if (auto st = readInt(doc, "v", p.v, ""); !st) return std::unexpected(st.error());
  if (auto st = readStr(doc, "id", p.id, ""); !st) return std::unexpected(st.error());
  if (auto st = readStr(doc, "cn", p.cn, ""); !st) return std::unexpected(st.error());
  if (auto st = readInt(doc, "iat", p.iat, ""); !st) return std::unexpected(st.error());
  // Error paths get the prefix rp. or ra.
  for (auto [key, slot] : {std::pair{"rp", &p.rp}, {"ra", &p.ra}}) {
    auto m = member(doc, key, "");
    if (!m) return std::unexpected(m.error());
    if (!*m) continue;
    auto blob = readBlob(**m, std::string(key) + ".");
    if (!blob) return std::unexpected(blob.error());
    *slot = std::move(*blob);
  }
  auto dm = member(doc, "dm", "");
  if (!dm) return std::unexpected(dm.error());
  if (*dm) {
    auto m = readDevMeta(**dm);
    if (!m) return std::unexpected(m.error());
    p.dm = std::move(*m);
  }
  auto rj = member(doc, "rj", "");
  if (!rj) return std::unexpected(rj.error());
  if (*rj) {
    auto m = readJob(**rj);
    if (!m) return std::unexpected(m.error());
    p.rj = std::move(*m);
  }
  auto lr = member(doc, "lr", "");
  if (!lr) return std::unexpected(lr.error());
  if (*lr) {
    auto m = readLedgerList(**lr);
    if (!m) return std::unexpected(m.error());
    p.lr = std::move(*m);
  }
  return p;
}

// Reads the decrypted remote-assist text; members other than code and devid are ignored.
Result<RemoteAssistOrder> parseRemoteAssist(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail("{}", e.what());
  }
  if (!doc.is_object()) return fail("不是 JSON 对象");
  RemoteAssistOrder o;
  if (auto st = readStr(doc, "code", o.code, ""); !st) return std::unexpected(st.error());
  if (auto st = readStr(doc, "devid", o.devid, ""); !st) return std::unexpected(st.error());
  return o;
}

}  // namespace

// 16 random bytes, base64url-encoded; openControl accepts only an envelope whose cn equals the
// challenge given to it.
std::string newChallenge() { return crypto::base64UrlEncode(crypto::randomBytes(16), false); }

// openBlob refuses any derived key that is not 32 bytes.
std::string deriveKey(std::string_view secret, std::string_view message) {
  return crypto::hmacSha256(secret, message);
}

// Both parts are decoded first; the key must be 32 bytes and the nonce 12, then GCM opens the
// ciphertext with aad, so a wrong key, a changed byte or another aad all fail.
Result<std::string> openBlob(std::string_view key, std::string_view aad, const EncBlob& blob) {
  auto nonce = crypto::base64Decode(blob.n, true);
  if (!nonce) return fail("nonce 非法: {}", nonce.error());
  auto sealed = crypto::base64Decode(blob.c, true);
  if (!sealed) return fail("密文非法: {}", sealed.error());
  if (key.size() != 32) return fail("AES-256-GCM: key must be 32 bytes");
  if (nonce->size() != 12) return fail("nonce 长度 {} 非法", nonce->size());
  auto plain = crypto::aes256GcmOpen(key, *nonce, *sealed, aad);
  if (!plain) return fail("解密/校验失败(密钥不符或被篡改): {}", plain.error());
  return plain;
}

Result<std::string> openResetPass(std::string_view vendorToken, std::string_view gatewayId,
                                  const EncBlob& blob) {
  // The label plus gateway id makes the key specific to this purpose and this gateway; the id is
  // also the AAD, so a blob sealed for another gateway fails.
  const std::string key = deriveKey(vendorToken, std::string(kResetPassLabel) + std::string(gatewayId));
  return openBlob(key, gatewayId, blob);
}

Result<std::string> loadVerifyKey(std::string_view pubkeyHex) {
  // Surrounding whitespace is ignored; 32 bytes means 64 hex digits.
  const std::string_view hex = text::trim(pubkeyHex);
  if (hex.empty()) {
    return fail("未配置厂商验签公钥(gateway.json 的 vendor_pubkey 与编译设置都为空),不信任任何云端指令");
  }
  auto key = crypto::hexDecode(hex);
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return fail("公钥应为 32 字节,实为 {} 字节", key->size());
  return key;
}

Result<Control> openControl(std::string_view envelope, std::string_view gatewayId,
                            std::string_view challenge, std::string_view vendorToken,
                            std::string_view pubkeyHex) {
  // Refuses no dot, ".sig" and "payload."; everything after the first dot is the signature.
  const size_t dot = envelope.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == envelope.size()) {
    return fail("信封格式错误(缺 . 分隔)");
  }
  auto payload = crypto::base64UrlDecode(envelope.substr(0, dot), false);
  if (!payload) return fail("载荷 base64 非法: {}", payload.error());
  auto sig = crypto::base64UrlDecode(envelope.substr(dot + 1), false);
  if (!sig) return fail("签名 base64 非法: {}", sig.error());
  auto key = loadVerifyKey(pubkeyHex);
  if (!key) return fail("验签公钥不可用: {}", key.error());
  // The signature covers the decoded payload bytes and is checked before any JSON parsing, so
  // unsigned bytes never reach the parser.
  if (!crypto::ed25519Verify(*key, *payload, *sig)) return fail("Ed25519 验签失败(伪造或损坏)");

  auto p = parsePayload(*payload);
  if (!p) return fail("载荷解析失败: {}", p.error());
  if (p->v != 1) return fail("信封版本 {} 不支持", p->v);
  // The id ties the envelope to this gateway, so one sealed for another gateway is refused.
  if (p->id != gatewayId) return fail("信封目标 id={} 非本网关(防跨网关重放)", text::quote(p->id));
  // An empty challenge is refused even when cn is empty too, so an answer without an outstanding
  // challenge never passes.
  if (challenge.empty() || p->cn != challenge) {
    return fail("挑战 cn 不匹配或为空(重放/乱序应答/随机源失效)");
  }

  // Decryption runs only after every check; a failure here also drops dm, rj and lr, since the
  // whole call fails.
  Control c;
  if (p->rp) {
    if (vendorToken.empty()) return fail("信封含加密密码但本机未配 vendor_token,无法解密");
    auto pass = openResetPass(vendorToken, gatewayId, *p->rp);
    if (!pass) return std::unexpected(pass.error());
    c.resetPass = std::move(*pass);
  }
  if (p->ra) {
    if (vendorToken.empty()) return fail("信封含远程协助授权但本机未配 vendor_token,无法解密");
    const std::string k = deriveKey(vendorToken, std::string(kRemoteAssistLabel) + std::string(gatewayId));
    auto plain = openBlob(k, gatewayId, *p->ra);
    if (!plain) return fail("远程协助授权{}", plain.error());
    auto order = parseRemoteAssist(*plain);
    if (!order) return fail("远程协助授权解析失败: {}", order.error());
    c.remote = std::move(*order);
  }
  c.devMeta = std::move(p->dm);
  c.job = std::move(p->rj);
  c.ledger = std::move(p->lr);
  return c;
}

void applyControl(const Control& control, const ControlSinks& sinks, int64_t now) {
  // An empty resetPass means no password order, so a blob decrypting to an empty string changes
  // nothing.
  if (!control.resetPass.empty()) {
    Status st = sinks.setAdminPass ? sinks.setAdminPass(control.resetPass)
                                   : Status(fail("本机未接入密码修改"));
    if (st) {
      log::line("云端下发重置密码(已验签+解密),已更新后台管理密码并注销所有会话");
    } else {
      log::logf("云端下发重置密码,应用失败: {}", st.error());
    }
  }
  if (control.remote) {
    if (sinks.startRemoteAssist) {
      sinks.startRemoteAssist(*control.remote);
    } else {
      // The code is a credential: it is never written to the log.
      log::logf("远程协助:本网关暂不支持远程协助隧道,云端授权未执行(devid={})",
                control.remote->devid);
    }
  }
  if (control.devMeta) {
    if (sinks.applyDevMeta) {
      // applyDevMeta returns the applied and skipped counts for the log.
      auto [applied, missed] = sinks.applyDevMeta(*control.devMeta, now);
      log::logf("已应用云端 devSn 托管表 rev {}:{} 台生效,{} 台跳过(不在台账)", control.devMeta->rev,
                applied, missed);
    } else {
      log::logf("云端 devSn 托管表 rev {} 未应用:本机未接入台账", control.devMeta->rev);
    }
  }
  if (control.job) {
    if (sinks.startJob) {
      sinks.startJob(*control.job);
    } else {
      log::logf("云端任务 {} 未执行:本机未接入任务执行", control.job->id);
    }
  }
  if (control.ledger) {
    const LedgerRestoreList& lr = *control.ledger;
    // A missing sink counts as a failure, so the rev is never recorded for an unsaved list.
    Status st = sinks.applyLedgerRestore ? sinks.applyLedgerRestore(lr.doc, now)
                                         : Status(fail("本机未接入台账恢复"));
    if (!st) {
      log::logf("云端台账恢复清单 rev {} 落盘失败(下跳重试): {}", lr.rev, st.error());
      // Returning here skips setLedgerRev, so the rev stays unrecorded.
      return;
    }
    // The rev is recorded only after the list is saved; the reverse order could record a list that
    // was never kept.
    st = sinks.setLedgerRev ? sinks.setLedgerRev(lr.rev, now) : Status(fail("本机未接入版本记账"));
    if (!st) {
      log::logf("云端台账恢复清单 rev {} 已收下,但版本记账落盘失败(会重复下发): {}", lr.rev, st.error());
      return;
    }
    log::logf("已收下云端台账恢复清单 rev {}:{} 台(来自前置机 {})——去控制台「待激活」页点「一键恢复激活」",
              lr.rev, lr.items, lr.srcGw);
  }
}

void ControlHandler::onEnvelope(std::string_view sec, std::string_view challenge) const {
  // The token is fetched through the callback on every envelope; without one it is empty, which
  // openControl refuses only when the envelope carries rp or ra.
  const std::string token = settings_.vendorToken ? settings_.vendorToken() : std::string();
  auto control = openControl(sec, settings_.gatewayId, challenge, token, settings_.pubkeyHex);
  if (!control) {
    log::logf("云端下发安全信封校验失败,已忽略(不执行任何指令): {}", control.error());
    return;
  }
  // Without a configured clock the system clock stamps now; sinks receive Unix seconds.
  const platform::Clock& clock =
      settings_.clock ? *settings_.clock : platform::SystemClock::instance();
  applyControl(*control, sinks_, timeutil::unixSeconds(clock.now()));
}

}  // namespace nerin::cloud
