// The LAN helpers on table inputs and on this machine's interfaces (checked against `ip`), and
// the socket helpers on loopback.
#include "platform/net_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net_sock.h"

namespace nerin::platform {
namespace {

using namespace std::chrono_literals;

// On a bad string the test records a failure and goes on with a default-constructed IPv4.
IPv4 ip4(const char* s) {
  auto v = parseIPv4(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(IPv4{});
}

// The four address bytes as a vector, the form IfAddr holds.
std::vector<uint8_t> b4(const char* s) {
  IPv4 v = ip4(s);
  return {v.begin(), v.end()};
}

// An IPv4-mapped IPv6 address and a 16-byte mask with `prefix` leading ones.
IfAddr mapped(const char* name, const char* v4, int prefix) {
  // Fields in order: name, up, loopback, addr, mask, matching how the table in the next test uses
  // them.
  IfAddr a{name, true, false, {}, {}};
  a.addr.assign(16, 0);
  // Bytes 10 and 11 set to 0xff, with the IPv4 bytes in 12..15, form ::ffff:a.b.c.d.
  a.addr[10] = a.addr[11] = 0xff;
  IPv4 v = ip4(v4);
  std::copy(v.begin(), v.end(), a.addr.begin() + 12);
  a.mask.assign(16, 0);
  // Bits are set from the top of byte 0. Prefix 112 gives fourteen 0xff bytes, whose last four
  // read 255.255.0.0. Prefix 64 leaves bytes 8..15 zero.
  for (int i = 0; i < prefix; ++i) a.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

// Of thirteen entries only four survive, and they keep input order. Dropped are loopback
// interfaces; public, link-local and carrier-grade addresses; a down interface; addresses just
// outside 172.16/12; and a plain IPv6 address.
TEST(LanNets, KeepsPrivateIPv4OfUpNonLoopbackInterfacesInOrder) {
  std::vector<IfAddr> in = {
      {"lo", true, true, b4("127.0.0.1"), b4("255.0.0.0")},
      {"lo", true, true, b4("10.9.9.9"), b4("255.255.255.255")},  // private, but on loopback
      {"eth0", true, false, b4("192.168.1.10"), b4("255.255.255.0")},
      {"eth0", true, false, b4("8.8.8.8"), b4("255.255.255.0")},       // public
      {"eth0", true, false, b4("169.254.3.4"), b4("255.255.0.0")},     // link-local
      {"eth0", true, false, b4("100.64.1.1"), b4("255.192.0.0")},      // carrier-grade
      {"eth1", false, false, b4("10.2.0.1"), b4("255.255.0.0")},       // interface down
      {"eth2", true, false, b4("172.31.255.1"), b4("255.240.0.0")},
      {"eth2", true, false, b4("172.32.0.1"), b4("255.255.0.0")},      // just past 172.16/12
      {"eth2", true, false, b4("172.15.0.1"), b4("255.255.0.0")},      // just before it
      {"eth3", true, false, std::vector<uint8_t>(16, 0x20), std::vector<uint8_t>(16, 0xff)},
      mapped("eth4", "10.1.0.5", 112),
      mapped("eth4", "192.168.7.7", 64),  // mask without a four-byte form
  };
  std::vector<IPv4Net> got = lanIPv4NetsFrom(in);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (IPv4Net{ip4("192.168.1.10"), ip4("255.255.255.0"), true}));
  EXPECT_EQ(got[1], (IPv4Net{ip4("172.31.255.1"), ip4("255.240.0.0"), true}));
  // The mapped address is kept with its /112 mask read as 255.255.0.0.
  EXPECT_EQ(got[2], (IPv4Net{ip4("10.1.0.5"), ip4("255.255.0.0"), true}));
  EXPECT_EQ(got[3].ip, ip4("192.168.7.7"));
  EXPECT_FALSE(got[3].maskOk);
  // A mask flagged as unusable yields no broadcast address.
  EXPECT_FALSE(broadcastAddr(got[3]).has_value());
}

TEST(LanNets, BroadcastAddress) {
  struct Case {
    const char *ip, *mask, *want;
  } cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.255"},
      {"10.1.2.3", "255.255.0.0", "10.1.255.255"},
      {"172.20.5.6", "255.240.0.0", "172.31.255.255"},
      {"192.168.1.10", "255.255.255.255", "192.168.1.10"},
      {"192.168.1.130", "255.255.255.192", "192.168.1.191"},
  };
  for (const Case& c : cases) {
    auto b = broadcastAddr({ip4(c.ip), ip4(c.mask), true});
    ASSERT_TRUE(b.has_value()) << c.ip;
    EXPECT_EQ(ipv4String(*b), c.want) << c.ip << "/" << c.mask;
  }
}

TEST(LanNets, LocalAddressFacingARemote) {
  const std::vector<IPv4Net> nets = {{ip4("192.168.1.10"), ip4("255.255.255.0"), true},
                                     {ip4("10.1.0.5"), ip4("255.255.0.0"), true}};
  // The address of the network that contains the remote is chosen.
  EXPECT_EQ(localIPForRemote(ip4("10.1.2.3"), nets), ip4("10.1.0.5"));
  EXPECT_EQ(localIPForRemote(ip4("192.168.1.77"), nets), ip4("192.168.1.10"));
  // In none of the networks: the first network's address.
  EXPECT_EQ(localIPForRemote(ip4("172.20.0.1"), nets), ip4("192.168.1.10"));
  EXPECT_EQ(localIPForRemote(ip4("10.2.0.1"), nets), ip4("192.168.1.10"));
  // With no networks there is no local address.
  EXPECT_FALSE(localIPForRemote(ip4("10.1.2.3"), {}).has_value());
}

// Yields ":port" from a listen address, or ":9090" when the port is missing or the form is not
// host:port. A bracketed IPv6 host is accepted but a bare one such as ::1:80 is not, and a named
// port passes through unchanged.
TEST(LanNets, ListenPortSuffix) {
  struct Case {
    const char *listen, *want;
  } cases[] = {
      {":9090", ":9090"},         {"0.0.0.0:8080", ":8080"}, {"127.0.0.1:18080", ":18080"},
      {"9090", ":9090"},          {"", ":9090"},             {"host:", ":9090"},
      {"[::]:7000", ":7000"},     {"[::1]", ":9090"},        {"::1:80", ":9090"},
      {"[::1]:", ":9090"},        {"a]:80", ":9090"},        {"gw.local:http", ":http"},
  };
  for (const Case& c : cases) EXPECT_EQ(listenPortSuffix(c.listen), c.want) << c.listen;
}

TEST(LanNets, ParseIPv4) {
  EXPECT_EQ(parseIPv4("192.168.1.10"), ip4("192.168.1.10"));
  EXPECT_EQ(ipv4String(ip4("0.0.0.0")), "0.0.0.0");
  // Only a strict dotted quad parses. A leading zero, a sign, an empty or out-of-range octet,
  // trailing space or a host name is refused.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", "a.b.c.d", "1.2.3.4 ",
                          "-1.2.3.4", "1..2.3", "::1", "box.local"})
    EXPECT_FALSE(parseIPv4(bad).has_value()) << bad;
}

// Private IPv4 addresses of up, non-loopback interfaces as `ip` lists them.
std::set<std::string> privateAddrsFromIpTool() {
  std::set<std::string> out;
  FILE* p = ::popen("/usr/sbin/ip -o -4 addr show up 2>/dev/null", "r");
  // When the tool cannot be run the set is empty.
  if (p == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char ifname[64] = {}, addr[64] = {};
    if (std::sscanf(line, "%*d: %63s inet %63[0-9.]", ifname, addr) != 2) continue;
    // Interfaces are left out by the name lo only.
    if (std::string(ifname) == "lo") continue;
    auto v = parseIPv4(addr);
    if (v && isPrivateIPv4(*v)) out.insert(addr);
  }
  ::pclose(p);
  return out;
}

TEST(LanNets, ThisMachineMatchesTheIpTool) {
  if (::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/ip";
  std::set<std::string> got;
  for (const IPv4Net& n : lanIPv4Nets()) {
    EXPECT_TRUE(isPrivateIPv4(n.ip));
    EXPECT_FALSE(isLoopbackIPv4(n.ip));
    got.insert(ipv4String(n.ip));
  }
  // Sets compare membership only, so order and repeated addresses do not matter.
  EXPECT_EQ(got, privateAddrsFromIpTool());
  // The raw listing sees the loopback interface and marks it.
  bool sawLoopback = false;
  for (const IfAddr& a : listInterfaceAddrs()) {
    // Matching four bytes shows the raw listing holds IPv4 entries in their four-byte form.
    if (a.addr == b4("127.0.0.1")) {
      sawLoopback = true;
      EXPECT_TRUE(a.loopback);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST(LanNets, RouteLocalAddress) {
  EXPECT_EQ(routeLocalIPv4("127.0.0.1", 80), "127.0.0.1");
  // A host that does not parse as an address yields an empty string.
  EXPECT_EQ(routeLocalIPv4("not-an-ip", 80), "");
}

TEST(NetSock, UdpDatagramsAreCutAndCarryTheSender) {
  auto srv = UdpSocket::bindAny(0);
  ASSERT_TRUE(srv.has_value()) << srv.error().message;
  ASSERT_GT(srv->port(), 0);
  // A receive that times out still succeeds, with an empty optional inside.
  auto none = srv->receive(512, 20ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto cli = UdpSocket::bindAny(0);
  ASSERT_TRUE(cli.has_value());
  const std::string big(700, 'q');
  ASSERT_TRUE(cli->sendTo(ip4("127.0.0.1"), srv->port(), big, 1s));
  auto d = srv->receive(512, 2s);
  ASSERT_TRUE(d.has_value() && d->has_value());
  // The 700-byte datagram arrives cut to the 512-byte receive size.
  EXPECT_EQ((*d)->data, std::string(512, 'q'));
  EXPECT_EQ((*d)->fromIP, ip4("127.0.0.1"));
  EXPECT_EQ((*d)->fromPort, cli->port());

  // A port bound twice is refused with the system's reason.
  auto again = UdpSocket::bindAny(srv->port());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EADDRINUSE);
}

TEST(NetSock, TcpConnectKeepsTheErrorNumber) {
  // A port that was just free: refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(fd);
  auto r = tcpConnect("127.0.0.1", port, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ECONNREFUSED);
  // The message names the host and port tried.
  EXPECT_NE(r.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos);

  // A listener that accepts: connected.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sa is reused with port 0 so the kernel picks a new port for the listener.
  sa.sin_port = 0;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto c = tcpConnect("127.0.0.1", ntohs(sa.sin_port), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ::close(*c);
  ::close(lfd);
}

}  // namespace
}  // namespace nerin::platform
