// hospital_v1 and hospital_v2: one request per reading, in the platform's own vocabulary,
// enriched from the ledger.
#include <array>
#include <optional>

#include "common/json_writer.h"
#include "forward/adapter_impl.h"

namespace nerin::forward::detail {
namespace {

using Json = nlohmann::json;

// The keys of a treatment reading, in declared order.
enum TreatKey {
  // The enum values index the parallel name tables below. An entry added here needs a matching
  // entry at the same position in kTreatIn, kTreatV1 and kTreatV2. kTreatKeys is the count and
  // sizes each array.
  kElapsed, kRemain, kVp, kAp, kTmp, kQb, kBv, kUfGoal, kUf, kUfr, kKtv, kSubVol, kQsub, kQd,
  kTempD, kCond, kHepr, kTempB, kRbv, kTreatKeys
};
// Input names as they appear in a treatment reading's data object; position k maps to position k
// of the outgoing v1 or v2 table.
constexpr std::array<const char*, kTreatKeys> kTreatIn = {
    "elapsed", "remain", "vp",  "ap",  "tmp", "qb",   "bv",     "uf_goal", "uf",    "ufr",
    "ktv",     "sub_vol", "qsub", "qd", "temp_d", "cond", "hepr", "temp_b", "rbv"};
constexpr std::array<const char*, kTreatKeys> kTreatV1 = {
    "elapsedTime",          "remainTime",          "venousPressure",  "arterialPressure",
    "transPressure",        "bloodFlow",           "bloodVolume",     "defaultUf",
    "uf",                   "ufRate",              "ktv",             "substitureFluidVolume",
    "substitureFluidRate",  "dialysateFlow",       "dialysateTemperature",
    "electricalConductivity", "heparinRate",       "bloodTemperature", "relativeBloodVolume"};
constexpr std::array<const char*, kTreatKeys> kTreatV2 = {
    "trtTime",       "overTime",       "vp",         "abp",        "tmp",
    "bloVal",        "bloVolume",      "planFitrCnt", "overFitrCnt", "overFitrRate",
    "ktv",           "dispLiquidCnt",  "dispLiquidRate", "dsSpeed", "dsTprt",
    "pointDegree",   "heparinRate",    "bldTemp",    "relBloVol"};

// Blood-pressure readings use the same scheme: kPressIn holds the input names, and kPressV1 and
// kPressV2 hold the outgoing names at the same index.
enum PressKey { kSys, kDia, kPulse, kMap, kPressKeys };
constexpr std::array<const char*, kPressKeys> kPressIn = {"sys", "dia", "pulse", "map"};
constexpr std::array<const char*, kPressKeys> kPressV1 = {"systolicPressure", "diastolicPressure",
                                                           "pulse", "map"};
constexpr std::array<const char*, kPressKeys> kPressV2 = {"systPres", "diasPres", "pulse",
                                                           "avgAbp"};

// The view of a queue line the hospital adapters read.
struct HospRecord {
  std::string id, dev, type, ts, bts;
  Json data;  // null when absent
};

// Invalid JSON, a non-object, or a non-string value under any of the five string fields gives
// nullopt. Absent or null fields stay empty.
std::optional<HospRecord> decodeRecord(std::string_view line) {
  Json doc = parseLine(line);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  HospRecord r;
  if (!stringMember(doc, "id", r.id) || !stringMember(doc, "dev", r.dev) ||
      !stringMember(doc, "type", r.type) || !stringMember(doc, "ts", r.ts) ||
      !stringMember(doc, "bts", r.bts)) {
    return std::nullopt;
  }
  // data is kept whatever its type; when missing it stays null, which decodeNumbers and decodeMode
  // then reject.
  if (auto it = doc.find("data"); it != doc.end()) r.data = std::move(*it);
  return r;
}

// Decodes optional numbers from `data`. Absent or null data gives nothing; so does data that is
// not an object or holds a non-number under one of the keys.
template <size_t N>
std::optional<std::array<std::optional<double>, N>> decodeNumbers(
    const Json& data, const std::array<const char*, N>& keys) {
  if (!data.is_object()) return std::nullopt;
  std::array<std::optional<double>, N> out;
  // A missing or null key leaves its slot empty. One non-number anywhere discards the whole set:
  // {"vp":120,"ap":"x"} yields nullopt rather than vp alone.
  for (size_t i = 0; i < N; ++i) {
    auto it = data.find(keys[i]);
    if (it == data.end() || it->is_null()) continue;
    if (!it->is_number()) return std::nullopt;
    out[i] = it->template get<double>();
  }
  return out;
}

// v2's treatment reading also carries the mode text.
bool decodeMode(const Json& data, std::string& mode) {
  // Fails when data is not an object or when mode is present but not a string. An absent or null
  // mode succeeds with `mode` left empty.
  return data.is_object() && stringMember(data, "mode", mode);
}

bool isActive(const Json& data) {
  std::string state;
  // Only an explicit "offline" state reports inactive. Missing data, a missing state or a
  // non-string state all count as active.
  if (data.is_object() && stringMember(data, "state", state)) return state != "offline";
  return true;
}

Json number(double v) { return Json(v); }

class Hospital final : public Adapter {
 public:
  // Any version other than 2 builds the v1 dialect.
  Hospital(int version, AdapterEnv env) : v2_(version == 2), env_(env) {}
  using Adapter::transform;
  std::string_view name() const override { return v2_ ? kHospitalV2 : kHospitalV1; }

  Result<std::vector<OutReq>> transform(std::span<const std::string_view> records,
                                        const ledger::DevMetaTable& meta) const override {
    // Institution and default clock are read once per batch. Without an org the institution stays
    // empty and the device clock is the default.
    std::pair<std::string, std::string> inst;
    std::string timeDef(kClockDevice);
    if (env_.org) {
      inst = env_.org->institution();
      timeDef = env_.org->timeDefault();
    }
    TimeSourceLog& times = env_.times ? *env_.times : processTimeLog();
    std::vector<OutReq> out;
    // One request per input line, in order, with first = i and count = 1, so the forwarder can
    // commit line by line. An undecodable line still yields a request; its empty body marks it as
    // skipped.
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      OutReq req;
      req.first = i;
      req.count = 1;
      if (auto rec = decodeRecord(records[i])) {
        // dev is set before build, so a record of an unsupported type still carries its lane key
        // even though its body stays empty.
        req.dev = rec->dev;
        build(*rec, metaFor(meta, rec->dev), inst, timeDef, times, req);
      }
      out.push_back(std::move(req));
    }
    return out;
  }

 private:
  void build(const HospRecord& rec, const ledger::DevMeta& row,
             const std::pair<std::string, std::string>& inst, const std::string& timeDef,
             TimeSourceLog& times, OutReq& req) const {
    const bool bp = rec.type == "bp", treat = rec.type == "treat", status = rec.type == "status";
    // Any other type returns with an empty body, which the forwarder treats as a skip.
    if (!bp && !treat && !status) return;

    Json body = Json::object();
    // Row values win over the gateway's institution and the raw device id. For example, a row with
    // empty equipmentId and equipmentSn and dev "A7" sends "A7" as both equipment id and serial
    // number.
    const std::string& instId = row.instId.empty() ? inst.first : row.instId;
    const std::string& instName = row.instName.empty() ? inst.second : row.instName;
    const std::string& equipId = row.equipmentId.empty() ? rec.dev : row.equipmentId;
    const std::string& equipSn = row.equipmentSn.empty() ? rec.dev : row.equipmentSn;
    if (v2_) {
      body["ip"] = row.ip.empty() ? std::string("0.0.0.0") : row.ip;
      body["equId"] = equipId;
      body["devSn"] = equipSn;
      if (!instId.empty()) body["medinsCode"] = instId;
      if (!instName.empty()) body["medinsName"] = instName;
    } else {
      if (!row.ip.empty()) body["ip"] = row.ip;
      body["equipmentId"] = equipId;
      body["equipmentSerialNumber"] = equipSn;
      if (!instId.empty()) body["instId"] = instId;
      if (!instName.empty()) body["instName"] = instName;
    }

    // The chosen timestamp is converted below to UTC for v1 and to local time for v2.
    std::string t = times.pickTS(timeDef, rec.dev, rec.ts, rec.bts, row);
    if (v2_) {
      buildV2(rec, t, bp, treat, body, req);
      // v2 adds a fixed version header, and repeats the institution code as a header when one is
      // known.
      req.headers["HD-VID"] = "1.0.0";
      if (!instId.empty()) req.headers["MedinsCode"] = instId;
    } else {
      buildV1(rec, t, bp, treat, body, req);
    }
    req.body = json::encode(body);
    req.contentType = kJsonContentType;
  }

  static void buildV1(const HospRecord& rec, const std::string& t, bool bp, bool treat, Json& body,
                      OutReq& req) {
    // An empty conversion leaves recordTime out of the body instead of sending an empty string.
    std::string utc = toUTCz(t);
    if (bp) {
      if (auto p = decodeNumbers(rec.data, kPressIn)) {
        for (size_t k = 0; k < kPressKeys; ++k) {
          // v1 sends only the pressure values present. A reading whose data fails to decode is
          // still sent, with identity and time fields only.
          if ((*p)[k]) body[kPressV1[k]] = number(*(*p)[k]);
        }
      }
      if (!utc.empty()) body["recordTime"] = utc;
      req.path = "/api/machine/pressure";
    } else if (treat) {
      if (auto d = decodeNumbers(rec.data, kTreatIn)) {
        for (size_t k = 0; k < kTreatKeys; ++k) {
          if (!(*d)[k]) continue;
          double v = *(*d)[k];
          // ap and tmp are rounded half away from zero: 120.5 becomes 121 and -0.5 becomes -1. bv
          // is multiplied by 1000, so 1.25 is sent as 1250.
          if (k == kAp || k == kTmp) v = roundHalfAway(v);
          if (k == kBv) v *= 1000;
          body[kTreatV1[k]] = number(v);
        }
      }
      if (!utc.empty()) body["recordTime"] = utc;
      req.path = "/api/machine/treat";
    } else {
      if (!utc.empty()) body["lastRecordTime"] = utc;
      body["isActive"] = isActive(rec.data);
      req.path = "/api/machine/status";
    }
  }

  static void buildV2(const HospRecord& rec, const std::string& t, bool bp, bool treat, Json& body,
                      OutReq& req) {
    std::string local = toLocal(t);
    if (bp) {
      // v2 sends id and rcdTime even when they are empty strings, unlike v1's optional recordTime.
      body["id"] = rec.id;
      body["rcdTime"] = local;
      if (auto p = decodeNumbers(rec.data, kPressIn)) {
        for (size_t k = 0; k < kPressKeys; ++k) {
          // v2 lists every pressure key, with null for missing values, but only when the data
          // decodes; otherwise none of the four appear.
          body[kPressV2[k]] = (*p)[k] ? number(*(*p)[k]) : Json(nullptr);
        }
      }
      req.path = "/machine/box-pressure";
      // path is appended to the base address; signPath, the same path under /api, is what gets
      // signed with the box credentials.
      req.signPath = "/api/machine/box-pressure";
    } else if (treat) {
      body["id"] = rec.id;
      body["rcdTime"] = local;
      auto d = decodeNumbers(rec.data, kTreatIn);
      std::string mode;
      // Treatment values are written only when both the numbers and the mode decode, so a
      // non-string mode drops all of them. v2 scales bv but does not round ap or tmp.
      if (d && decodeMode(rec.data, mode)) {
        for (size_t k = 0; k < kTreatKeys; ++k) {
          if (!(*d)[k]) {
            body[kTreatV2[k]] = nullptr;
            continue;
          }
          double v = *(*d)[k];
          if (k == kBv) v *= 1000;
          body[kTreatV2[k]] = number(v);
        }
        // An empty mode sends null; an unknown mode text sends "16" through modeCode.
        body["hdMode"] = mode.empty() ? Json(nullptr) : Json(std::string(modeCode(mode)));
      }
      req.path = "/machine/box-treat";
      req.signPath = "/api/machine/box-treat";
    } else {
      if (!local.empty()) body["lastRecordTime"] = local;
      body["isAct"] = isActive(rec.data);
      req.path = "/machine/box-status";
      req.signPath = "/api/machine/box-status";
    }
  }

  // Set once at construction; every difference between the dialects branches on this flag.
  bool v2_;
  AdapterEnv env_;
};

}  // namespace

std::shared_ptr<const Adapter> makeHospital(int version, AdapterEnv env) {
  return std::make_shared<Hospital>(version, env);
}

}  // namespace nerin::forward::detail
