/*
 * Tests for the forward-log view. forwardLogs turns forwarding events into a filtered, paged JSON
 * list joined to ledger rows, and forwardLogDetail answers one event by seq with a curl command;
 * helpers mask headers, clip bodies, normalise beds and map device ids to ledger keys. The Ward
 * fixture feeds every input through FwdLogSources callbacks that read its fields on each call, so
 * a test may change events or ledger before listing. Events are stored newest first, and the list
 * keeps that order.
 */
#include "forward/fwdlog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace nerin::forward {
namespace {

using nlohmann::json;

// The serial number defaults to empty, which gives a row whose picker entry carries no sn.
ledger::DevMeta row(std::string dept, std::string bed, std::string sn = "") {
  ledger::DevMeta m;
  m.dept = std::move(dept);
  m.bed = std::move(bed);
  m.equipmentSn = std::move(sn);
  return m;
}

// The http code follows ok, 200 or 500; url and kind are fixed so the byte-exact row checks can
// spell them out.
FwdEvent event(int64_t seq, int64_t at, bool ok, std::string dev) {
  FwdEvent e;
  e.seq = seq;
  e.at = at;
  e.ok = ok;
  e.http = ok ? 200 : 500;
  e.dev = std::move(dev);
  e.url = "http://h/api/treat";
  e.kind = "treat";
  return e;
}

// A small ward: two enrolled boxes, one of which reported under an older id from the same MAC.
struct Ward {
  // box-c has an empty department and bed, and no registry entry, so it exercises the blank cases.
  ledger::DevMetaTable ledger;
  RegistrySnapshot reg;
  std::vector<FwdEvent> events;  // newest first

  Ward() {
    ledger["box-a"] = row("一病区", "7", "SN-Alpha-01");
    ledger["box-b"] = row("二病区", "12", "sn-beta-02");
    ledger["box-c"] = row("", "");
    reg.seen["box-a"] = {"aabbccddeeff", "10.0.0.5", 0, 0};
    // old-a shares box-a's MAC, so fwdLedgerIndex makes it an alias of the enrolled key box-a.
    reg.seen["old-a"] = {"aabbccddeeff", "10.0.0.5", 0, 0};
    reg.seen["box-b"] = {"112233445566", "10.0.0.6", 0, 0};
    reg.enrolled["box-a"] = "aabbccddeeff";
    reg.enrolled["box-b"] = "";  // enrolled without MAC: no aliases
  }

  FwdLogSources sources() {
    FwdLogSources s;
    // The callbacks capture this, so the Ward must outlive any sources it hands out.
    s.events = [this] { return events; };
    // A linear scan that returns nullopt for an unknown seq; the detail test relies on that for
    // seq 8.
    s.bySeq = [this](int64_t seq) -> std::optional<FwdEvent> {
      for (const auto& e : events)
        if (e.seq == seq) return e;
      return std::nullopt;
    };
    s.ledger = [this] { return ledger; };
    s.registry = [this] { return reg; };
    // Only 一病区 maps to 01; every other department, including an empty one, gets 00.
    s.deptCode = [](const ledger::DevMeta& m) { return m.dept == "一病区" ? "01" : "00"; };
    return s;
  }
};

json list(Ward& w, std::map<std::string, std::string> q) {
  // A missing query key reads as an empty string, the same as an unset parameter.
  auto ans = forwardLogs(w.sources(), [&](std::string_view k) {
    auto it = q.find(std::string(k));
    return it == q.end() ? std::string() : it->second;
  });
  EXPECT_EQ(ans.status, 200);
  return json::parse(ans.body);
}

// Collects row seqs in answer order, so comparisons also check ordering.
std::vector<int64_t> seqs(const json& ans) {
  std::vector<int64_t> out;
  for (const auto& r : ans["rows"]) out.push_back(r["seq"].get<int64_t>());
  return out;
}

// box-c maps to itself without being seen, and box-b, enrolled with an empty MAC, gains no
// aliases.
TEST(FwdLedgerIndex, KeysMapToThemselvesAndSameMacIdsToTheEnrolledKey) {
  Ward w;
  auto idx = fwdLedgerIndex(w.ledger, w.reg);
  EXPECT_EQ(idx, (std::map<std::string, std::string>{
                     {"box-a", "box-a"}, {"old-a", "box-a"}, {"box-b", "box-b"}, {"box-c", "box-c"}}));
}

TEST(FwdLog, FiltersSelectTheRightEvents) {
  Ward w;
  // stranger has no ledger row and seq 2 has no device, so only dev and status filters can select
  // them.
  w.events = {event(6, 160, false, "old-a"), event(5, 150, true, "box-b"),
              event(4, 140, true, "stranger"), event(3, 130, false, "box-a"),
              event(2, 120, true, ""), event(1, 110, true, "box-a")};
  struct Case {
    std::map<std::string, std::string> q;
    std::vector<int64_t> want;
  };
  // Values are trimmed, an unknown status is ignored, bed 007 matches 7 after normBed, and sn
  // matches a substring regardless of case; total always equals the filtered count.
  const Case cases[] = {
      {{}, {6, 5, 4, 3, 2, 1}},
      {{{"status", "ok"}}, {5, 4, 2, 1}},
      {{{"status", "fail"}}, {6, 3}},
      {{{"status", "other"}}, {6, 5, 4, 3, 2, 1}},
      {{{"dev", " box-a "}}, {6, 3, 1}},  // the ledger key finds its alias too
      {{{"dev", "old-a"}}, {6}},           // a device id that is no key: itself only
      {{{"dev", "stranger"}}, {4}},
      {{{"dept", "二病区"}}, {5}},
      {{{"dept", " 一病区 "}}, {6, 3, 1}},
      {{{"bed", "007"}}, {6, 3, 1}},
      {{{"bed", "12"}}, {5}},
      {{{"sn", "alpha"}}, {6, 3, 1}},
      {{{"sn", "BETA"}}, {5}},
      {{{"dev", "box-a"}, {"status", "fail"}}, {6, 3}},
  };
  for (const auto& c : cases) {
    json ans = list(w, c.q);
    EXPECT_EQ(seqs(ans), c.want) << json(c.q).dump();
    EXPECT_EQ(ans["total"], c.want.size());
  }
  // With no filter the four ok and two failed events are counted.
  json all = list(w, {});
  EXPECT_EQ(all["ok_n"], 4);
  EXPECT_EQ(all["fail_n"], 2);
}

TEST(FwdLog, RowCarriesLedgerFieldsInOrder) {
  Ward w;
  // Event 2 reports under the alias old-a yet gets box-a's key and ledger fields; event 1 has no
  // device, so its row has no dev, key or ledger fields.
  w.events = {event(2, 120, true, "old-a"), event(1, 110, false, "")};
  w.events[1].err = "connection refused";
  auto ans = forwardLogs(w.sources(), [](std::string_view) { return std::string(); });
  json doc = json::parse(ans.body);
  // The rows keep their declared order; re-encode them to compare bytes.
  std::string body = ans.body;
  // Row key order: seq, at, ok, http, ms, kind, dev, key, dept, dept_code, bed, sn, url, err.
  EXPECT_NE(body.find(R"({"seq":2,"at":120,"ok":true,"http":200,"ms":0,"kind":"treat","dev":"old-a",)"
                      R"("key":"box-a","dept":"一病区","dept_code":"01","bed":"7","sn":"SN-Alpha-01",)"
                      R"("url":"http://h/api/treat"})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"({"seq":1,"at":110,"ok":false,"http":500,"ms":0,"kind":"treat",)"
                      R"("url":"http://h/api/treat","err":"connection refused"})"),
            std::string::npos)
      << body;
  // Answer keys in ascending order.
  EXPECT_EQ(body.rfind("{\"cap\":200,\"depts\":", 0), 0u) << body;
}

TEST(FwdLog, PagesAndSizes) {
  Ward w;
  for (int i = 30; i >= 1; --i) w.events.push_back(event(i, 100 + i, false, "box-a"));
  // Thirty failures, seq 30 down to 1, plus one success, seq 31, inserted at the front to stay
  // newest first.
  w.events.insert(w.events.begin(), event(31, 200, true, "box-a"));
  struct Case {
    std::map<std::string, std::string> q;
    int64_t page, size, pages;
    size_t rows;
    int64_t firstSeq;
  };
  // Thirty failures at size 20 make two pages, so page 9 clamps to 2, whose 10 rows start at index
  // 20, seq 10. Page 0 or x becomes 1, size 0 or x the default 20, size 500 is capped at 100. At
  // size 7 the 31 rows need 5 pages; page 5 starts at index 28, seq 3, with 3 rows.
  const Case cases[] = {
      {{{"status", "fail"}, {"page", "9"}}, 2, 20, 2, 10, 10},  // beyond the last: the last
      {{{"status", "fail"}, {"page", "0"}}, 1, 20, 2, 20, 30},
      {{{"status", "fail"}, {"page", "x"}, {"size", "x"}}, 1, 20, 2, 20, 30},
      {{{"status", "fail"}, {"size", "0"}}, 1, 20, 2, 20, 30},
      {{{"size", "500"}}, 1, 100, 1, 31, 31},
      {{{"size", "7"}, {"page", "5"}}, 5, 7, 5, 3, 3},
      {{{"dev", "nobody"}, {"page", "3"}}, 1, 20, 0, 0, 0},  // no rows: no pages
  };
  for (const auto& c : cases) {
    json ans = list(w, c.q);
    EXPECT_EQ(ans["page"], c.page) << json(c.q).dump();
    EXPECT_EQ(ans["size"], c.size) << json(c.q).dump();
    EXPECT_EQ(ans["pages"], c.pages) << json(c.q).dump();
    ASSERT_EQ(ans["rows"].size(), c.rows) << json(c.q).dump();
    if (c.rows > 0) {
      EXPECT_EQ(ans["rows"][0]["seq"], c.firstSeq) << json(c.q).dump();
    }
  }
}

TEST(FwdLog, Pickers) {
  Ward w;
  // box-f's padded department and empty bed test trimming and a label without a bed.
  w.ledger["box-d"] = row("一病区", "2");
  w.ledger["box-e"] = row("一病区", "加床");
  w.ledger["box-f"] = row(" 二病区 ", "");
  w.ledger["box-g"] = row("一病区", "10");
  json ans = list(w, {});
  std::vector<std::string> keys, labels;
  for (const auto& d : ans["devices"]) {
    keys.push_back(d["key"]);
    labels.push_back(d["label"]);
  }
  // By department, then bed as a number (non-numbers last), then key.
  EXPECT_EQ(keys, (std::vector<std::string>{"box-c", "box-d", "box-a", "box-g", "box-e", "box-b",
                                            "box-f"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"box-c", "一病区 2 床 · box-d", "一病区 7 床 · box-a",
                                              "一病区 10 床 · box-g", "一病区 加床 床 · box-e",
                                              "二病区 12 床 · box-b", "二病区 · box-f"}));
  // An entry omits sn when it is empty, and box-c's blank department sorts first with the key as
  // label.
  EXPECT_EQ(ans["devices"][0].dump(), R"({"key":"box-c","label":"box-c"})");
  EXPECT_EQ(ans["devices"][2]["sn"], "SN-Alpha-01");
  // Departments come out distinct, trimmed and non-empty.
  EXPECT_EQ(ans["depts"], json::array({"一病区", "二病区"}));
}

TEST(FwdLogDetail, AnswersAndRepeatCommand) {
  Ward w;
  FwdEvent big = event(9, 300, false, "old-a");
  big.req = clipForLog(std::string(5000, 'x'));
  // A four-character token falls under the twelve-byte limit, so it shows only as configured.
  big.hdrs = maskHeaders({{"Content-Type", "application/json"}, {"X-Token", "it's"}});
  w.events = {big};
  auto detail = [&](std::string seq) {
    return forwardLogDetail(w.sources(), [&](std::string_view k) {
      return k == "seq" ? seq : std::string();
    });
  };
  // Letters, zero, negatives, empty, fractions and a value too large for int64 all get the same
  // error, still with status 200.
  for (std::string bad : {"abc", "0", "-1", "", "1.5", "99999999999999999999999"}) {
    auto ans = detail(bad);
    EXPECT_EQ(ans.status, 200);
    EXPECT_EQ(ans.body, R"({"msg":"参数 seq 不合法","ok":false})") << bad;
  }
  // A well-formed seq that bySeq cannot find gets its own message instead of the parse error.
  EXPECT_EQ(detail("8").body,
            R"({"msg":"这条明细已经不在内存里了(只留最近 200 条,网关重启也会清零)。请回列表刷新后再看。","ok":false})");

  auto ans = detail("9");
  json doc = json::parse(ans.body);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["req_clipped"], true);
  EXPECT_EQ(doc["resp_clipped"], false);
  EXPECT_EQ(doc["row"]["key"], "box-a");
  EXPECT_EQ(doc["ev"]["hdrs"]["X-Token"], "已配置");
  // The clipped request keeps 4096 bytes and then a suffix naming the full length.
  EXPECT_EQ(doc["ev"]["req"].get<std::string>().size(), 4096u + std::string("…(共 5000 字节,已截断)").size());
  // Detail keys are in ascending order, so curl comes first.
  EXPECT_EQ(ans.body.rfind(R"({"curl":)", 0), 0u);
}

TEST(FwdLog, CurlQuotesEveryPart) {
  FwdEvent e;
  e.url = "http://h/x?a='1'";
  e.hdrs = {{"X-B", "it's"}, {"Content-Type", "application/json"}};
  e.req = R"({"n":"O'Brien"})";
  // Each single quote becomes '\'' inside single quotes, and headers come out sorted by name, not
  // as given.
  EXPECT_EQ(curlOf(e),
            "curl -i -X POST 'http://h/x?a='\\''1'\\''' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -H 'X-B: it'\\''s' \\\n"
            "  --data-raw '{\"n\":\"O'\\''Brien\"}'");
}

TEST(FwdLog, EventRecordOmitsEmptyDeviceAndHeaders) {
  FwdEvent e = event(3, 5, true, "");
  nerin::json::Writer w;
  writeFwdEvent(w, e);
  // Empty dev and empty hdrs are left out entirely; dev goes after kind and hdrs last.
  EXPECT_EQ(w.str(), R"({"seq":3,"at":5,"ok":true,"http":200,"ms":0,"url":"http://h/api/treat",)"
                     R"("kind":"treat","req":"","resp":"","err":""})");
  e.dev = "d1";
  e.hdrs = {{"X-A", "1"}};
  nerin::json::Writer w2;
  writeFwdEvent(w2, e);
  EXPECT_EQ(w2.str(), R"({"seq":3,"at":5,"ok":true,"http":200,"ms":0,"url":"http://h/api/treat",)"
                      R"("kind":"treat","dev":"d1","req":"","resp":"","err":"","hdrs":{"X-A":"1"}})");
}

TEST(FwdLog, MaskingAtTheLengthBoundaries) {
  struct Case {
    std::string name, value, shown;
  };
  // Authorization, key, cookie and password headers are masked, and only a value longer than
  // twelve bytes shows its last four; an empty value drops the header.
  const Case cases[] = {
      {"Authorization", "abcdefghijklm", "已配置(尾号 jklm)"},  // 13 characters: the tail only
      {"Authorization", "abcdefghijkl", "已配置"},          // 12 bytes: only "configured"
      {"X-Api-Key", "k", "已配置"},
      {"Cookie", "", ""},                                    // empty: no entry at all
      {"X-Passwd", "0123456789abcdef", "已配置(尾号 cdef)"},
      {"X-Box-Timestamp", "1700000000000", "1700000000000"},  // shown as it is
      {"medinscode", "H123456789012345", "H123456789012345"},
  };
  for (const auto& c : cases) {
    auto m = maskHeaders({{c.name, c.value}});
    if (c.shown.empty()) {
      EXPECT_TRUE(m.empty()) << c.name;
    } else {
      ASSERT_EQ(m.size(), 1u) << c.name;
      EXPECT_EQ(m.begin()->second, c.shown) << c.name;
    }
  }
}

TEST(FwdLog, ClippingStopsAtACharacterBoundary) {
  // "中" is three bytes; placed across byte 4096 it must not be cut in half.
  std::string s = std::string(4094, 'a') + "中" + std::string(10, 'b');
  std::string clipped = clipForLog(s);
  EXPECT_EQ(clipped, std::string(4094, 'a') + "…(共 4107 字节,已截断)");
  std::string exact(4096, 'a');
  // A string of exactly 4096 bytes passes unchanged.
  EXPECT_EQ(clipForLog(exact), exact);
}

TEST(FwdLog, NormBed) {
  EXPECT_EQ(normBed("007"), "7");
  EXPECT_EQ(normBed("7"), "7");
  // Leading zeros are stripped unless nothing would remain; 0A keeps A.
  EXPECT_EQ(normBed("000"), "000");
  EXPECT_EQ(normBed(""), "");
  EXPECT_EQ(normBed("0A"), "A");
}

}  // namespace
}  // namespace nerin::forward
