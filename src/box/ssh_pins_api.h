// The console's way to forget a box's pinned SSH host key, for a box that was replaced (its new
// key is then pinned on the next dial).
//
// POST /api/box/ssh-hostkey-forget {"devid": "...", "ip": "..."}: the pin under the box's MAC
// (known for devid) or, when no MAC is known, under ip. Answers {"ok":true,"removed":bool,
// "key":"<pin key>"}; {"ok":false,"msg":...} when neither is given or the store cannot be saved.
#pragma once

#include <memory>

#include "box/ssh_client.h"
#include "http/http.h"

namespace nerin::box {

class SshPinsApi {
 public:
  explicit SshPinsApi(std::shared_ptr<BoxSsh> ssh) : ssh_(std::move(ssh)) {}
  void handleForgetHostKey(const http::Request& req, http::Response& res);

 private:
  std::shared_ptr<BoxSsh> ssh_;
};

}  // namespace nerin::box
