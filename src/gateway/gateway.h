// The assembled gateway: every store and service of the process, built once per normal run.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/run_context.h"

namespace nerin::gateway {

class Gateway;

// Builds the gateway from the configuration file at cfgPath. Error texts are the operator's
// ("配置错误: ...", "打开磁盘队列失败: ..."). Background tasks watch ctx.
Result<std::shared_ptr<Gateway>> buildGateway(RunContext& ctx, const std::string& cfgPath);

// Serves until ctx is cancelled (then stops gracefully and returns success), or fails
// ("HTTP 服务退出: ...") when serving ends by itself.
Status serve(Gateway& gw, RunContext& ctx);

// The close action, run after serve has returned: closes the disk queue.
void closeGateway(Gateway& gw);

}  // namespace nerin::gateway
