// The machine's LAN networks and small address helpers shared by discovery, relocation, the
// status view and the network diagnosis.
//
// Addresses are kept as four bytes in network order (a[0] is the first dotted number).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerin::platform {

using IPv4 = std::array<uint8_t, 4>;

// One IPv4 address of an interface with its mask. maskOk is false when the system gave a mask
// that has no four-byte form (an IPv4-mapped IPv6 address with a mask shorter than /96); such a
// network has no broadcast address.
struct IPv4Net {
  IPv4 ip{};
  IPv4 mask{};
  bool maskOk = true;

  bool operator==(const IPv4Net&) const = default;
};

// One address of an interface as the system lists it (the input of lanIPv4NetsFrom).
struct IfAddr {
  std::string name;
  bool up = false;
  bool loopback = false;
  // 4 bytes for IPv4, 16 for IPv6; mask the same length (may be empty when unknown).
  std::vector<uint8_t> addr;
  std::vector<uint8_t> mask;
};

// "192.168.1.10".
std::string ipv4String(const IPv4& ip);
// Parses a dotted-decimal IPv4 address (exactly four decimal parts, no leading sign).
std::optional<IPv4> parseIPv4(std::string_view s);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool isPrivateIPv4(const IPv4& ip);
bool isLoopbackIPv4(const IPv4& ip);  // 127.0.0.0/8
bool netContains(const IPv4Net& net, const IPv4& ip);

// The LAN networks among the listed addresses, in list order: every address of an interface
// that is up and not a loopback interface, when it is IPv4 (an IPv4-mapped IPv6 address counts
// in its four-byte form) and private. Link-local, carrier-grade and public addresses are left out.
std::vector<IPv4Net> lanIPv4NetsFrom(const std::vector<IfAddr>& addrs);
// The interfaces' addresses in the order the system lists them (getifaddrs); empty when they
// cannot be listed.
std::vector<IfAddr> listInterfaceAddrs();
// lanIPv4NetsFrom(listInterfaceAddrs()).
std::vector<IPv4Net> lanIPv4Nets();

// Each byte of the address OR the inverted mask byte; none when the mask has no four-byte form.
std::optional<IPv4> broadcastAddr(const IPv4Net& net);

// The local address facing remote: the address of the first network containing it; else the
// address of the first network; else none.
std::optional<IPv4> localIPForRemote(const IPv4& remote, const std::vector<IPv4Net>& nets);
std::optional<IPv4> localIPForRemote(const IPv4& remote);  // with lanIPv4Nets()

// ":" + the port part of a listen address ("0.0.0.0:8080" gives ":8080"); ":9090" when the
// address cannot be split into host and port or the port part is empty.
std::string listenPortSuffix(std::string_view listen);

// The local IPv4 address the routing table would use toward ip:port (a connected UDP socket,
// nothing is sent); "" when there is no route or ip is not an IPv4 address.
std::string routeLocalIPv4(const std::string& ip, int port);

}  // namespace nerin::platform
