/*
 * Handles the console's request to forget a box's pinned SSH host key. It reads devid and ip from
 * the JSON body, trimmed, or empty when they are missing or not strings. It maps them to a pin key
 * with BoxSsh::pinKeyFor and removes that pin from the shared store.
 */
#include "box/ssh_pins_api.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "http/http_conventions.h"

namespace nerin::box {

void SshPinsApi::handleForgetHostKey(const http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::readJSON(req, res, body)) return;
  auto str = [&](const char* k) {
    return body.is_object() && body.contains(k) && body[k].is_string()
               ? text::trimCopy(body[k].get<std::string>())
               : std::string();
  };
  const std::string devid = str("devid");
  const std::string ip = str("ip");
  // A devid with a known MAC wins over ip; an empty key means neither was usable.
  const std::string key = ssh_->pinKeyFor(ip, devid);
  if (key.empty()) {
    http::writeRefusal(res, 200, "缺少 devid 或 ip(devid 没有已知 MAC 时要给 ip)");
    return;
  }
  auto removed = ssh_->pins().forget(key);
  if (!removed) {
    log::logf("盒子SSH: 清除主机密钥记录 {} 失败: {}(操作 IP {})", key, removed.error(),
              http::clientIP(req));
    http::writeRefusal(res, 200, removed.error().message);
    return;
  }
  // Forgetting a key that had no pin still succeeds, with removed false.
  log::logf("盒子SSH: 清除主机密钥记录 {} devid={} ip={} {}(操作 IP {})", key, text::quote(devid),
            ip, *removed ? "已清除" : "本无记录", http::clientIP(req));
  json::Writer w;
  w.beginObject().field("ok", true).field("removed", *removed).field("key", key).endObject();
  http::writeJSON(res, 200, w);
}

}  // namespace nerin::box
