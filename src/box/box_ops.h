// Box operations: one call of a fixed table on one box's HTTP face, run for the console
// (/api/box/op), plus the lookups the ledger and other box services share: where a box is
// now, whether the box answering there is the right one, what it remembers of its placement,
// and its write token.
//
// How to wire (gateway assembly):
//   - After the registry and the statistics:
//       BoxOpsDeps d;
//       d.registry = registry;                       // shared_ptr<ledger::SeenRegistry>
//       d.client = std::make_shared<box::BoxClient>(platform::newCurlHttpClient());
//       d.gatewayToken = cfg.token;                  // the gateway's own ingest token
//       d.noteRun = [stats](auto& k, int r) { stats->noteRun(k, r); };
//       d.noteSrc = [stats](auto& k, auto& s) { stats->noteSrc(k, s); };
//       d.mayWrite = [admin](auto& req) { return admin->mayWrite(req); };
//       auto boxOps = std::make_shared<box::BoxOps>(std::move(d));
//   - The ledger's pending list reads placements through boxOps->ledgerReader().
//   - Route: "/api/box/op" -> boxOps->handleBoxOp, JSON body (1 MiB), guarded by the route
//     table with the write check for the requests changesBox picks (operations that change
//     the box); reading a box is open. The `config` answer loses the box's write token when
//     the caller could not write (mayWrite).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "box/box_client.h"
#include "common/error.h"
#include "http/http.h"
#include "ledger/box_ledger.h"

namespace nerin::ledger {
class SeenRegistry;
}  // namespace nerin::ledger

namespace nerin::box {

inline constexpr std::chrono::milliseconds kBoxOpTimeout{8000};
inline constexpr std::chrono::milliseconds kBoxOpStreamTimeout{150000};
inline constexpr std::chrono::milliseconds kWriteTokenTimeout{3000};
inline constexpr std::chrono::milliseconds kPlacementTimeout{4000};
inline constexpr size_t kBoxOpMaxBody = 1 << 20;
inline constexpr size_t kBoxSmallBody = 64 << 10;

// Messages shown to the operator.
inline constexpr char kMsgUnknownOp[] = "未知操作";
inline constexpr char kMsgBadDevid[] = "devid 非法";
inline constexpr char kMsgNotEnrolled[] = "设备不在台账(仅已激活设备可操作)";
inline constexpr char kMsgAccessNotApplied[] = "盒子未确认访问限制已生效";
inline constexpr char kMsgAccessMismatch[] =
    "访问限制状态未通过核对,未确认的限制将在 60 秒内自动撤销";
inline constexpr char kMsgAccessUnsaved[] = "访问限制保存结果未确认,请重新读取状态";

// One row of the operation table.
struct BoxOpSpec {
  std::string method;  // of the box call
  std::string path;    // on the box's face
  // Caller parameters passed on, in this order; all others are dropped.
  std::vector<std::string> keys;
  // The call changes the box: it needs a writing console session and carries the write token.
  bool write = false;
  // The call may run long (150 s instead of 8 s).
  bool stream = false;
  // Set after the caller's parameters.
  QueryList fixed;
};

// The fixed table, by operation name.
const std::map<std::string, BoxOpSpec, std::less<>>& boxOpTable();
// The row of the trimmed name; nullptr when there is none.
const BoxOpSpec* findBoxOp(std::string_view name);
// 150 s for long-running rows, 8 s for the others.
std::chrono::milliseconds boxOpTimeout(const BoxOpSpec& spec);
// The query of an operation: the row's keys in table order, each when the caller's value is
// not blank (the value is passed untrimmed); then the fixed parameters; then, when token is
// non-empty, `token` (replacing the caller's). The row's write flag is not consulted here.
QueryList boxOpQuery(const BoxOpSpec& spec, const std::map<std::string, std::string>& params,
                     const std::string& token);

struct BoxOpResult {
  std::string ip;     // where the call went
  int status = 0;     // the box's HTTP status
  std::string ctype;  // the box's Content-Type
  std::string body;   // the box's answer, at most 1 MiB
};


struct BoxOpsDeps {
  std::shared_ptr<const ledger::SeenRegistry> registry;  // required
  std::shared_ptr<BoxClient> client;                     // required
  std::string gatewayToken;  // fallback write token: the gateway's own ingest token
  std::function<void(const std::string& devid, int running)> noteRun;        // may be empty
  std::function<void(const std::string& devid, const std::string& src)> noteSrc;  // may be empty
  // Whether the caller would pass the console's write check. Asked only to decide what the
  // config operation shows; refusing a change is the route table's job. Empty: nobody.
  std::function<bool(const http::Request&)> mayWrite;
};

class BoxOps {
 public:
  explicit BoxOps(BoxOpsDeps deps);

  // Address of an enrolled box: "devid 非法", "设备不在台账(仅已激活设备可操作)", or the
  // registry's refusals for the MAC recorded at enrolment.
  Result<std::string> boxIPFor(const std::string& devid) const;
  // Address of any seen box (the registry's boxAddr with the MAC seen under devid).
  Result<std::string> pendingBoxIP(const std::string& devid) const;
  // Enrolled first, then seen; when both fail, the enrolled lookup's error.
  Result<std::string> resolveBoxIP(const std::string& devid) const;

  // Whether the box answering at ip is the one with MAC mac (nothing is checked when the MAC
  // normalises to empty).
  Status verifyBoxAt(const std::string& ip, const std::string& mac) const;
  // The placement the box itself remembers, read from its /config after checking its identity.
  Result<ledger::BoxLedger> readBoxLedger(const std::string& devid) const;
  ledger::BoxLedgerReader ledgerReader() const;

  // The box's token from its /config, else the gateway's own ingest token; may be empty.
  std::string boxWriteToken(const std::string& ip) const;

  // Runs one operation. A box answering with an error status is a result, not an error.
  Result<BoxOpResult> boxOp(const std::string& devid, const std::string& op,
                            const std::map<std::string, std::string>& params) const;
  // After the box accepted a restriction of its face to the gateway (answer = its body):
  // checks over a new connection that the gateway still gets in, then confirms the pending
  // restriction. Returns the body that stands for the operation's answer.
  Result<std::string> confirmBoxAccess(const std::string& ip, const std::string& token,
                                       const std::string& answer) const;

  // POST /api/box/op {devid, op, params}. The write check for changing operations is made
  // by the route table (changesBox) before this runs.
  void handleBoxOp(const http::Request& req, http::Response& res);
  // Whether the request asks for an operation that changes the box (and so needs the write
  // check). A body that does not name a known operation changes nothing: the handler refuses it.
  static bool changesBox(const http::Request& req);

 private:
  BoxOpsDeps d_;
};

// The `config` answer without the box's write token: the JSON object's `token` member is
// removed; a body that is not a JSON object is dropped whole (it cannot be cleaned).
std::string stripConfigToken(const std::string& body);

}  // namespace nerin::box
