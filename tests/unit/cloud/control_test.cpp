// Control envelopes against vectors made the vendor cloud's way by make_control_vectors.py
// (Python's cryptography package), so that our Base64, key derivation, AES-GCM and Ed25519
// handling is checked against an independent implementation.
#include "cloud/control.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/log.h"
#include "unit/log_capture.h"

namespace nerin::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how signed, encrypted control envelopes are opened and how the handler applies them,
// using a shared JSON vector file. That file is found next to this source through __FILE__ and
// parsed once into a function-local static, so every test reads the same parse. openControl is run
// over every vector case and over several verification keys. The blob helpers deriveKey, openBlob
// and openResetPass are checked on their own, and newChallenge is checked for its form. A Recorder
// builds ControlSinks that append each call to one list, and handlerFor wires them into a
// ControlHandler with a fake clock, so tests can assert which sinks ran, in what order, and which
// log lines came out.
const nlohmann::json& vectors() {
  static const nlohmann::json doc = [] {
    std::string path = __FILE__;
    path = path.substr(0, path.rfind('/')) + "/control_vectors.json";
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return doc;
}

// Searches the cases one by one by name. When no case matches, it records a non-fatal failure and
// returns a static empty value, so the function can still hand back a reference.
const nlohmann::json& vectorCase(const std::string& name) {
  for (const auto& c : vectors()["cases"]) {
    if (c["name"] == name) return c;
  }
  ADD_FAILURE() << "no vector " << name;
  static const nlohmann::json none;
  return none;
}

// Both values are top-level members shared by every case, so all cases are opened for the same
// gateway and against the same vendor key.
std::string gatewayId() { return vectors()["gateway_id"]; }
std::string pubkey() { return vectors()["pubkey"]; }

// An error text of the vectors either is the whole message or, ending with ": ", its start
// followed by the cause.
void expectError(const std::string& got, const std::string& want, const std::string& name) {
  // For example, want "X: " passes with got "X: bad length". A got of exactly "X: " fails the size
  // check, because the prefix is there but the cause is missing.
  if (want.ends_with(": ")) {
    EXPECT_THAT(got, StartsWith(want)) << name;
    EXPECT_GT(got.size(), want.size()) << name << ": the cause is missing";
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

using nerin::testing::ScopedLog;

TEST(OpenControl, Vectors) {
  // The floor of 30 keeps an empty or truncated vector file from letting the loop pass without
  // checking anything.
  ASSERT_GE(vectors()["cases"].size(), 30u);
  for (const auto& c : vectors()["cases"]) {
    const std::string name = c["name"];
    auto got = openControl(c["env"].get<std::string>(), gatewayId(), c["challenge"].get<std::string>(),
                           c["token"].get<std::string>(), pubkey());
    // A null err means the case must open. gtest streams the message only when the expectation
    // fails, so got.error() is read only in that case.
    if (c["err"].is_null()) {
      EXPECT_TRUE(got) << name << ": " << got.error().message;
    } else {
      // ASSERT ends the whole test on a case that opened by mistake, so got.error() below is never
      // read from a success.
      ASSERT_FALSE(got) << name;
      expectError(got.error().message, c["err"], name);
    }
  }
}

TEST(OpenControl, FullEnvelopeCarriesEveryInstruction) {
  const auto& want = vectors()["full"];
  const auto& c = vectorCase("full");
  auto got = openControl(c["env"].get<std::string>(), gatewayId(), c["challenge"].get<std::string>(),
                         c["token"].get<std::string>(), pubkey());
  ASSERT_TRUE(got) << got.error().message;
  // want holds the plaintext the full envelope was built from, so decrypted fields are compared
  // against their source, not against literals.
  EXPECT_EQ(got->resetPass, want["password"]);
  ASSERT_TRUE(got->remote);
  EXPECT_EQ(got->remote->code, want["ra"]["code"]);
  EXPECT_EQ(got->remote->devid, want["ra"]["devid"]);
  ASSERT_TRUE(got->devMeta);
  EXPECT_EQ(got->devMeta->rev, 7);
  ASSERT_EQ(got->devMeta->items.size(), 2u);
  EXPECT_EQ(got->devMeta->items[0].devid, "dev-0001");
  EXPECT_EQ(got->devMeta->items[0].sn, "SN-1");
  // An item with no sn opens to an empty string rather than being dropped; the count of 2 shows
  // this.
  EXPECT_EQ(got->devMeta->items[1].sn, "");
  ASSERT_TRUE(got->job);
  EXPECT_EQ(got->job->id, "job-9");
  EXPECT_EQ(got->job->devid, "dev-0001");
  EXPECT_EQ(got->job->from, "2026-12-01T00:00");
  EXPECT_EQ(got->job->to, "2026-12-02T00:00");
  EXPECT_EQ(got->job->kind, "");
  EXPECT_EQ(got->job->raw, want["rj"]);  // members of other job kinds reach the runner
  ASSERT_TRUE(got->ledger);
  EXPECT_EQ(got->ledger->rev, 3);
  EXPECT_EQ(got->ledger->srcGw, "GW-OLD");
  EXPECT_EQ(got->ledger->at, 1796000000);
  // items is a count of restored entries, while doc carries the whole list as sent.
  EXPECT_EQ(got->ledger->items, 2u);
  EXPECT_EQ(got->ledger->doc, want["lr"]);

  // A plain-only envelope opens to nothing but its plain member.
  const auto& dm = vectorCase("dm only needs no token");
  // The token is empty here, and the case still opens because, as its name says, the plain member
  // needs no token; got is reused.
  got = openControl(dm["env"].get<std::string>(), gatewayId(), dm["challenge"].get<std::string>(), "",
                    pubkey());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->resetPass.empty());
  EXPECT_FALSE(got->remote || got->job || got->ledger);
  EXPECT_TRUE(got->devMeta);
}

TEST(OpenControl, VerificationKey) {
  const auto& c = vectorCase("full");
  const std::string env = c["env"], cn = c["challenge"], token = c["token"];
  struct Case {
    std::string key;
    std::string err;
  };
  // Each bad key must be refused, and StartsWith allows a cause after the given text. pubkey holds
  // 32 bytes as hex: cutting it to 62 characters leaves 31 bytes, appending "00" makes 33, and
  // "zz" is not hex.
  const Case cases[] = {
      // No key configured anywhere: nothing is trusted.
      {"", "验签公钥不可用: 未配置厂商验签公钥"},
      {"   ", "验签公钥不可用: 未配置厂商验签公钥"},
      {pubkey().substr(0, 62), "验签公钥不可用: 公钥应为 32 字节,实为 31 字节"},
      {pubkey() + "00", "验签公钥不可用: 公钥应为 32 字节,实为 33 字节"},
      {"zz" + pubkey().substr(2), "验签公钥不可用: encoding/hex"},
      // A well-formed key that is not the vendor's.
      {vectors()["stranger_pubkey"], "Ed25519 验签失败(伪造或损坏)"},
  };
  for (const auto& k : cases) {
    auto got = openControl(env, gatewayId(), cn, token, k.key);
    ASSERT_FALSE(got) << k.key;
    EXPECT_THAT(got.error().message, StartsWith(k.err)) << k.key;
  }
  // The uppercased key still verifies, which shows hex decoding ignores case. The cast to unsigned
  // char keeps toupper defined for every char value.
  std::string upper = pubkey();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(openControl(env, gatewayId(), cn, token, upper));
}

TEST(Blobs, KeyDerivationAndNonceLength) {
  const auto& d = vectors()["derive"];
  // The label and the gateway id are joined into one derivation input. The result is compared as
  // lowercase hex with the vector's key.
  const std::string key = deriveKey(d["token"].get<std::string>(),
                                    d["label"].get<std::string>() + gatewayId());
  EXPECT_EQ(crypto::hexLower(key), d["key"]);
  // The vector's label must equal the library constant, or this would check some other derivation
  // than the one openControl uses.
  EXPECT_EQ(d["label"], std::string(kResetPassLabel));
  EXPECT_EQ(kResetPassLabel.size(), 12u);
  EXPECT_EQ(kRemoteAssistLabel.size(), 12u);

  // openBlob checks the nonce before it decrypts (a 16-byte nonce never reaches GCM).
  const std::string sealed = *crypto::aes256GcmSeal(key, std::string(12, '\1'), "pw", gatewayId());
  EncBlob b{crypto::base64Encode(std::string(16, '\1')), crypto::base64Encode(sealed)};
  auto got = openBlob(key, gatewayId(), b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "nonce 长度 16 非法");
  // With the correct 12-byte nonce the same ciphertext opens to "pw". value_or("?") turns a
  // failure into a visible mismatch instead of a crash.
  b.n = crypto::base64Encode(std::string(12, '\1'));
  EXPECT_EQ(openBlob(key, gatewayId(), b).value_or("?"), "pw");
  // openResetPass derives the key itself from the token and the gateway id, so it reaches the same
  // plaintext as the explicit path above.
  EXPECT_EQ(openResetPass(d["token"].get<std::string>(), gatewayId(), b).value_or("?"), "pw");
}

TEST(Challenge, SixteenRandomBytesUnpaddedUrlSafe) {
  const std::string a = newChallenge(), b = newChallenge();
  // 16 bytes take 22 Base64 characters without padding: 16*4/3 is 21.3, rounded up. With padding
  // the same bytes would take 24 characters.
  EXPECT_EQ(a.size(), 22u);
  auto raw = crypto::base64UrlDecode(a, false);
  ASSERT_TRUE(raw) << a;
  EXPECT_EQ(raw->size(), 16u);
  // Two draws differing rules out a fixed challenge.
  EXPECT_NE(a, b);
}

// Sinks that record each call in one list, so the order shows.
struct Recorder {
  std::vector<std::string> calls;
  // Each result is returned by its sink and defaults to ok; tests set a failure to see how the
  // handler carries on.
  Status passResult = ok();
  Status ledgerResult = ok();
  Status revResult = ok();

  // withRemote false leaves startRemoteAssist unset, which stands for a gateway with no remote
  // assist.
  ControlSinks sinks(bool withRemote = true) {
    ControlSinks s;
    s.setAdminPass = [this](const std::string& p) {
      calls.push_back("pass " + p);
      return passResult;
    };
    if (withRemote) {
      s.startRemoteAssist = [this](const RemoteAssistOrder& o) {
        calls.push_back("ra " + o.code + " " + o.devid);
      };
    }
    s.applyDevMeta = [this](const ledger::DevMetaMsg& m, int64_t now) {
      calls.push_back("dm " + std::to_string(m.rev) + " " + std::to_string(now));
      // The pair feeds the counts in the devMeta log line, which FullEnvelopeInTheFixedOrder
      // checks.
      return std::pair{1, 1};
    };
    s.startJob = [this](const forward::ReplayMsg& m) {
      calls.push_back("job " + m.id);
      return true;
    };
    s.applyLedgerRestore = [this](const nlohmann::json& lr, int64_t now) {
      // Recording src_gw and now shows that the raw restore document and the handler's clock reach
      // the sink.
      calls.push_back("lr " + lr["src_gw"].get<std::string>() + " " + std::to_string(now));
      return ledgerResult;
    };
    s.setLedgerRev = [this](int64_t rev, int64_t now) {
      calls.push_back("lrrev " + std::to_string(rev) + " " + std::to_string(now));
      return revResult;
    };
    return s;
  }
};

// A fixed time for the fake clock. It appears in every recorded dm, lr and lrrev entry, so a wrong
// time source shows in the call list.
constexpr int64_t kNow = 1797000100;

// The token is captured by value and returned on each call. The handler keeps a pointer to the
// clock, so the clock must outlive the handler.
ControlHandler handlerFor(Recorder& rec, const platform::FakeClock& clock, std::string token,
                          bool withRemote = true) {
  ControlSettings s;
  s.gatewayId = gatewayId();
  s.pubkeyHex = pubkey();
  s.vendorToken = [token] { return token; };
  s.clock = &clock;
  return ControlHandler(std::move(s), rec.sinks(withRemote));
}

TEST(ApplyControl, FullEnvelopeInTheFixedOrder) {
  platform::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
  Recorder rec;
  const auto& c = vectorCase("full");
  ScopedLog log;
  handlerFor(rec, clock, c["token"]).onEnvelope(c["env"].get<std::string>(), c["challenge"].get<std::string>());
  const std::string now = std::to_string(kNow);
  // The order is password, remote assist, devMeta, job, ledger restore, then the ledger revision.
  // The revision is recorded after its list.
  EXPECT_THAT(rec.calls, ElementsAre("pass 新密码-Abc123", "ra ra-code-7731 dev-0042", "dm 7 " + now,
                                     "job job-9", "lr GW-OLD " + now, "lrrev 3 " + now));
  // Only three log lines appear: remote assist and the job start log nothing here, and the remote
  // code stays out of the log.
  EXPECT_THAT(log.messages(),
              ElementsAre("云端下发重置密码(已验签+解密),已更新后台管理密码并注销所有会话",
                          "已应用云端 devSn 托管表 rev 7:1 台生效,1 台跳过(不在台账)",
                          "已收下云端台账恢复清单 rev 3:2 台(来自前置机 GW-OLD)——去控制台「待激活」页点「一键恢复激活」"));
}

TEST(ApplyControl, RefusedEnvelopesApplyNothing) {
  platform::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
  int refused = 0;
  for (const auto& c : vectors()["cases"]) {
    // Only cases that carry an error are replayed. Each one must call no sink and leave exactly
    // one line, made of the refusal prefix followed by the case's error.
    if (c["err"].is_null()) continue;
    Recorder rec;
    ScopedLog log;
    handlerFor(rec, clock, c["token"]).onEnvelope(c["env"].get<std::string>(), c["challenge"].get<std::string>());
    EXPECT_TRUE(rec.calls.empty()) << c["name"];
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << c["name"];
    expectError(lines[0], "云端下发安全信封校验失败,已忽略(不执行任何指令): " + c["err"].get<std::string>(),
                c["name"]);
    ++refused;
  }
  // At least 25 refusals keeps this loop from passing on a vector file that has lost its bad
  // cases.
  EXPECT_GE(refused, 25);

  // No key configured: the genuine envelope is refused as well.
  Recorder rec;
  ScopedLog log;
  // pubkeyHex is left at its default, so even the genuine full envelope is refused before any sink
  // runs.
  ControlSettings s;
  s.gatewayId = gatewayId();
  s.vendorToken = [] { return std::string("vt-secret-token"); };
  const auto& c = vectorCase("full");
  ControlHandler(std::move(s), rec.sinks()).onEnvelope(c["env"].get<std::string>(), c["challenge"].get<std::string>());
  EXPECT_TRUE(rec.calls.empty());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_THAT(log.messages()[0],
              StartsWith("云端下发安全信封校验失败,已忽略(不执行任何指令): 验签公钥不可用: 未配置厂商验签公钥"));
}

TEST(ApplyControl, FailedInstructionsAreLoggedAndDoNotUndoEarlierOnes) {
  platform::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
  const auto& c = vectorCase("full");
  const std::string env = c["env"], cn = c["challenge"], token = c["token"];
  {
    // Password store fails: the rest still runs; the list's revision store fails: logged.
    Recorder rec;
    // Both failures are set on one run, to show that a failed password store neither stops the
    // later sinks nor hides the revision failure.
    rec.passResult = fail("写配置失败: disk full");
    rec.revResult = fail("写 orginfo 失败");
    ScopedLog log;
    handlerFor(rec, clock, token).onEnvelope(env, cn);
    // All six sinks still ran even though two of them failed.
    EXPECT_EQ(rec.calls.size(), 6u);
    auto lines = log.messages();
    // lines[1] is the devMeta line; only the first and last are the failures under test.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "云端下发重置密码,应用失败: 写配置失败: disk full");
    EXPECT_EQ(lines[2], "云端台账恢复清单 rev 3 已收下,但版本记账落盘失败(会重复下发): 写 orginfo 失败");
  }
  {
    // The list cannot be stored: its revision is not recorded, so the cloud sends it again.
    Recorder rec;
    rec.ledgerResult = fail("rename: read-only file system");
    ScopedLog log;
    handlerFor(rec, clock, token).onEnvelope(env, cn);
    // Five calls with the restore last: when the list cannot be stored, setLedgerRev is not
    // called.
    ASSERT_EQ(rec.calls.size(), 5u);
    EXPECT_THAT(rec.calls.back(), StartsWith("lr "));
    EXPECT_EQ(log.messages().back(), "云端台账恢复清单 rev 3 落盘失败(下跳重试): rename: read-only file system");
  }
  {
    // Remote assist not available yet: one line, and the code (a credential) is not in it.
    Recorder rec;
    ScopedLog log;
    handlerFor(rec, clock, token, /*withRemote=*/false).onEnvelope(env, cn);
    // Five calls because startRemoteAssist is absent. Every line is checked for the code, and one
    // line must name remote assist together with the device.
    EXPECT_EQ(rec.calls.size(), 5u);
    bool said = false;
    for (const auto& l : log.messages()) {
      EXPECT_THAT(l, ::testing::Not(HasSubstr("ra-code-7731")));
      said = said || (l.find("远程协助") != std::string::npos && l.find("dev-0042") != std::string::npos);
    }
    EXPECT_TRUE(said);
  }
}

}  // namespace
}  // namespace nerin::cloud
