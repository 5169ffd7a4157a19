// The gateway assembly, first stage: today it loads and validates the configuration (which
// also logs the address problems), and serves by waiting for the run to be cancelled. The
// stores, the background tasks and the HTTP server are added here as they arrive.
#include "gateway/gateway.h"

#include "config/config.h"

namespace nerin::gateway {

class Gateway {
 public:
  explicit Gateway(config::Config cfg) : cfg_(std::move(cfg)) {}
  const config::Config& cfg() const { return cfg_; }

 private:
  config::Config cfg_;
};

Result<std::shared_ptr<Gateway>> buildGateway(RunContext& /*ctx*/, const std::string& cfgPath) {
  auto cfg = config::loadConfig(cfgPath);
  if (!cfg) return fail("配置错误: {}", cfg.error().message);
  return std::make_shared<Gateway>(std::move(*cfg));
}

Status serve(Gateway& /*gw*/, RunContext& ctx) {
  ctx.wait();
  return ok();
}

void closeGateway(Gateway& /*gw*/) {}

}  // namespace nerin::gateway
