// passthrough: the boxes' records unchanged, in one envelope per batch.
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "forward/adapter_impl.h"

namespace nerin::forward::detail {
namespace {

class Passthrough final : public Adapter {
 public:
  using Adapter::transform;
  std::string_view name() const override { return kPassthrough; }

  Result<std::vector<OutReq>> transform(std::span<const std::string_view> records,
                                        const ledger::DevMetaTable&) const override {
    OutReq req;
    req.first = 0;
    req.count = records.size();
    std::string dev;
    bool haveDev = false;
    size_t kept = 0, dropped = 0;
    json::Writer w;
    w.beginObject().key("batch").beginArray();
    for (std::string_view line : records) {
      // Lines are fully parsed only until one supplies a non-empty string dev. After that,
      // accept() only validates each line.
      if (!haveDev) {
        nlohmann::json doc = parseLine(line);
        if (doc.is_discarded()) {
          ++dropped;
          continue;
        }
        if (doc.is_object()) {
          auto it = doc.find("dev");
          // The first such dev names the whole envelope: lines from A then B produce dev "A". A
          // valid non-object line is kept but does not set dev.
          if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            dev = it->get<std::string>();
            haveDev = true;
          }
        }
      } else if (!nlohmann::json::accept(line)) {
        ++dropped;
        continue;
      }
      w.raw(json::compact(line));
      ++kept;
    }
    w.endArray();
    if (dropped > 0) log::logf("passthrough:剔除 {} 条坏 JSON 行(不进医院信封)", dropped);
    // When every line was dropped the body stays empty, so the batch counts as skipped and is
    // committed without a send.
    if (kept == 0) return std::vector<OutReq>{std::move(req)};
    // dev stays empty if no kept line had one.
    w.field("dev", dev).field("ver", "1.0").endObject();
    req.body = w.take();
    req.contentType = kJsonContentType;
    req.dev = dev;
    return std::vector<OutReq>{std::move(req)};
  }
};

}  // namespace

std::shared_ptr<const Adapter> makePassthrough() { return std::make_shared<Passthrough>(); }

}  // namespace nerin::forward::detail
