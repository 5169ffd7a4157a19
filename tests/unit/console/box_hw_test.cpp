/*
 * Tests the box hardware store. validHW decides which raw JSON texts count as a description, and
 * hwKey turns an id or MAC into a lookup key. noteHW records a description in Stats. BoxHwApi
 * answers GET lookups, either by that key directly or, for a device id, through the MAC the
 * SeenRegistry saw under it.
 */
#include "console/box_hw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "console/stats.h"
#include "ledger/registry.h"

namespace nerin::console {
namespace {

using Json = nlohmann::json;

TEST(BoxHw, WhatCountsAsADescription) {
  // big carries kMaxHwBytes of padding alone, so the whole text is over the limit. edge is padded
  // to exactly kMaxHwBytes; the 2 subtracted leaves room for the closing quote and brace.
  std::string big = R"({"v":1,"pad":")" + std::string(kMaxHwBytes, 'x') + R"("})";
  std::string edge = R"({"v":1,"pad":")";
  edge += std::string(kMaxHwBytes - edge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(edge.size(), kMaxHwBytes);
  // Only an object whose v is the integer 1 is accepted, with surrounding whitespace allowed. A
  // string, float or other number for v, a missing v, an array, empty text and truncated JSON are
  // all refused.
  struct Case {
    std::string raw;
    bool ok;
  } cases[] = {
      {R"({"v":1,"cpu":"armv7"})", true},
      {R"( { "v" : 1 } )", true},
      {edge, true},
      {big, false},
      {R"({"v":"1"})", false},
      {R"({"v":1.0})", false},
      {R"({"v":2})", false},
      {R"({"cpu":"x"})", false},
      {"[1]", false},
      {"", false},
      {R"({"v":1)", false},
  };
  // Only the first 40 characters go into a failure message, so the padded cases stay readable.
  for (const auto& c : cases) EXPECT_EQ(validHW(c.raw), c.ok) << c.raw.substr(0, 40);

  // Letters are lowercased and colons dropped, so both MAC spellings give one key; the hyphen of
  // an ordinary id is kept.
  EXPECT_EQ(hwKey(" FC:A0:5A:19:96:98 "), "fca05a199698");
  EXPECT_EQ(hwKey(" box-1 "), "box-1");
}

// Builds the request the server would, with the query split off after '?', and runs it through
// handleBoxHw.
http::Response get(BoxHwApi& api, const std::string& target) {
  http::Request req;
  req.method = "GET";
  req.target = target;
  req.path = "/api/box/hw";
  if (auto q = target.find('?'); q != std::string::npos) req.rawQuery = target.substr(q + 1);
  http::Response res;
  api.handleBoxHw(req, res);
  return res;
}

TEST(BoxHw, LookUpByIdOrTheMacSeenUnderIt) {
  platform::FakeClock clock{platform::Clock::TimePoint(std::chrono::seconds(1765000000))};
  Stats stats(clock);
  ledger::SeenRegistry reg("", clock);
  BoxHwApi api(stats, reg);

  // A refused description or a blank id stores nothing, so the first lookups see only the ram 512
  // entry.
  EXPECT_FALSE(noteHW(stats, "fca05a199698", R"({"v":2})"));
  EXPECT_FALSE(noteHW(stats, "  ", R"({"v":1})"));
  ASSERT_TRUE(noteHW(stats, "fca05a199698", R"({"v":1,"ram":512})"));

  // The same MAC written with colons finds it.
  auto res = get(api, "/api/box/hw?id=FC:A0:5A:19:96:98");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"hw":{"v":1,"ram":512},"at":1765000000})"
                      "\n");

  // A device id reaches it through the MAC the registry saw; a newer one under the id wins.
  reg.noteSeen("dev9", "ota", "192.168.1.9", "FC:A0:5A:19:96:98");
  EXPECT_EQ(Json::parse(get(api, "/api/box/hw?devid=dev9").body)["hw"]["ram"], 512);
  clock.advance(std::chrono::seconds(5));
  // The five-second advance gives this entry a different at, which shows which entry answered.
  ASSERT_TRUE(noteHW(stats, "dev9", R"({"v":1,"ram":1024})"));
  auto both = Json::parse(get(api, "/api/box/hw?id=dev9").body);
  EXPECT_EQ(both["hw"]["ram"], 1024);
  EXPECT_EQ(both["at"], 1765000005);

  // An unknown id is not an error: the answer is ok with a null hw and at 0.
  EXPECT_EQ(get(api, "/api/box/hw?id=nobody").body, R"({"ok":true,"hw":null,"at":0})"
                                                    "\n");
  // A missing id, an id that is only an encoded space, and a 65-character id all get the same
  // refusal.
  for (const std::string& t : {std::string("/api/box/hw"), std::string("/api/box/hw?id=%20"),
                               "/api/box/hw?id=" + std::string(65, 'a')}) {
    EXPECT_EQ(Json::parse(get(api, t).body), (Json{{"ok", false}, {"msg", "缺少设备号"}})) << t;
  }
}

}  // namespace
}  // namespace nerin::console
