/*
 * upstreamMapping returns a private copy of the ledger merged with the registry's seen index. A
 * row filed under a MAC serves the device now seen with that MAC. A row's own ip wins over the
 * device's seen ip. A device with no seen ip falls back to the fresh ip of its MAC. A seen device
 * without a row gets one holding only its ip, if it has one. With no registry the result equals
 * the snapshot.
 */
#include "ledger/forwarding_view.h"

#include <gtest/gtest.h>

#include "ledger/mapping_store.h"

namespace nerin::ledger {
namespace {

class FakeRegistry : public RegistryView {
 public:
  SeenIndex index;
  SeenIndex seenIndex() const override { return index; }
};

TEST(ForwardingView, FillsAddressesAliasesAndSeenBoxes) {
  Mapping m("");
  DevMeta byMac, withIp, plain, stale;
  byMac.bed = "5";  // enrolled under the MAC before the box had a device id
  withIp.ip = "10.0.0.99";
  plain.bed = "1";
  stale.bed = "2";
  (void)m.upsert("a0b1c2d3e4f5", byMac);
  (void)m.upsert("keeps-ip", withIp);
  (void)m.upsert("plain", plain);
  (void)m.upsert("via-mac", stale);

  FakeRegistry reg;
  reg.index.ipByDev = {{"dev-new", "10.0.0.5"},  {"keeps-ip", "10.0.0.6"},
                       {"plain", "10.0.0.7"},    {"via-mac", ""},
                       {"unrowed", "10.0.0.8"}, {"unrowed-noip", ""}};
  reg.index.macByDev = {{"dev-new", "a0b1c2d3e4f5"}, {"via-mac", "001122334455"}};
  reg.index.freshIpByMac = {{"001122334455", "10.0.0.9"}};

  DevMetaTable view = upstreamMapping(m, &reg);

  ASSERT_TRUE(view.contains("dev-new"));
  EXPECT_EQ(view["dev-new"].bed, "5") << "MAC row serves the new device id";
  EXPECT_EQ(view["dev-new"].ip, "10.0.0.5");
  EXPECT_EQ(view["keeps-ip"].ip, "10.0.0.99") << "a row's own address wins";
  EXPECT_EQ(view["plain"].ip, "10.0.0.7");
  EXPECT_EQ(view["via-mac"].ip, "10.0.0.9") << "fresh address of the box's MAC";
  DevMeta onlyIp;
  onlyIp.ip = "10.0.0.8";
  EXPECT_EQ(view["unrowed"], onlyIp);
  EXPECT_FALSE(view.contains("unrowed-noip"));

  // The view is a private copy.
  EXPECT_EQ(m.get("plain")->ip, "");
  EXPECT_FALSE(m.get("dev-new"));
  EXPECT_EQ(m.size(), 4u);
}

TEST(ForwardingView, WithoutRegistryIsTheSnapshot) {
  Mapping m("");
  DevMeta r;
  r.bed = "1";
  (void)m.upsert("d", r);
  EXPECT_EQ(upstreamMapping(m, nullptr), m.snapshot());
}

}  // namespace
}  // namespace nerin::ledger
