// mock: readings grouped by machine, for a test receiver.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/json_scan.h"
#include "common/json_writer.h"
#include "forward/adapter_impl.h"

namespace nerin::forward::detail {
namespace {

// RFC 3339 in the process's local zone, seconds precision ("Z" when the zone is UTC).
std::string localRfc3339(platform::Clock::TimePoint now) {
  // The time point is broken down in the process's local zone. tm_gmtoff is the offset in seconds
  // east of UTC. For example, 19800 gives 19800/3600 = 5 hours and (19800 % 3600)/60 = 30 minutes,
  // formatted as "+05:30".
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

struct Item {
  std::string type, ts, data;  // data: compact raw JSON, "null" when absent
};

struct Machine {
  std::string dev;
  std::vector<Item> items;
};

class Mock final : public Adapter {
 public:
  explicit Mock(AdapterEnv env) : env_(env) {}
  using Adapter::transform;
  std::string_view name() const override { return kMock; }

  Result<std::vector<OutReq>> transform(std::span<const std::string_view> records,
                                        const ledger::DevMetaTable& meta) const override {
    // Machines keep first-seen order, and readings keep queue order within each machine.
    std::vector<Machine> machines;
    for (std::string_view line : records) {
      nlohmann::json doc = parseLine(line);
      // Lines that fail to parse, are not objects, or hold a non-string dev, type or ts are left
      // out of the body but still fall inside the request's line range. A line with no dev is
      // grouped under the empty id.
      if (doc.is_discarded() || !doc.is_object()) continue;
      std::string dev;
      Item item;
      if (!stringMember(doc, "dev", dev) || !stringMember(doc, "type", item.type) ||
          !stringMember(doc, "ts", item.ts)) {
        continue;
      }
      // data is taken from the line's own text and compacted, not re-encoded from the parsed
      // document. A missing or empty member becomes the literal null.
      auto raw = json::scanMember(line, "data");
      item.data = raw && !raw->empty() ? json::compact(*raw) : "null";
      auto it = std::find_if(machines.begin(), machines.end(),
                             [&](const Machine& m) { return m.dev == dev; });
      if (it == machines.end()) {
        machines.push_back(Machine{dev, {}});
        it = machines.end() - 1;
      }
      it->items.push_back(std::move(item));
    }

    json::Writer w;
    w.beginObject().key("machines").beginArray();
    for (const auto& m : machines) {
      const ledger::DevMeta& row = metaFor(meta, m.dev);
      w.beginObject();
      // machineNo falls back to the device id. deptName is written even when empty; bed is written
      // only when set.
      w.field("machineNo", row.machineNo.empty() ? m.dev : row.machineNo);
      w.field("deptName", row.dept);
      if (!row.bed.empty()) w.field("bed", row.bed);
      w.field("srcDev", m.dev);
      w.key("items").beginArray();
      for (const auto& item : m.items) {
        w.beginObject().field("type", item.type).field("ts", item.ts);
        w.key("data").raw(item.data);
        w.endObject();
      }
      w.endArray().endObject();
    }
    w.endArray();
    // An injected clock lets tests fix uploadTs; otherwise the system clock is used.
    const platform::Clock& clock =
        env_.clock ? *env_.clock : static_cast<const platform::Clock&>(platform::SystemClock::instance());
    w.field("uploadTs", localRfc3339(clock.now())).endObject();

    OutReq req;
    req.first = 0;
    // The single request covers every line, dropped ones included. Its body is never empty, so
    // even a batch with no usable line is sent with an empty machines array.
    req.count = records.size();
    req.body = w.take();
    req.contentType = kJsonContentType;
    return std::vector<OutReq>{std::move(req)};
  }

 private:
  AdapterEnv env_;
};

}  // namespace

std::shared_ptr<const Adapter> makeMock(AdapterEnv env) { return std::make_shared<Mock>(env); }

}  // namespace nerin::forward::detail
