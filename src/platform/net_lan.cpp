/*
 * Address helpers on four-byte IPv4 values, plus probes of the machine's own networks.
 * listInterfaceAddrs copies the getifaddrs entries into IfAddr values, and lanIPv4NetsFrom narrows
 * them through fourByteForm to private IPv4 networks; lanIPv4Nets chains the two. broadcastAddr
 * and localIPForRemote work on the networks this yields, while routeLocalIPv4 asks the kernel's
 * routing table directly.
 */
#include "platform/net_lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace nerin::platform {

std::string ipv4String(const IPv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    // Reads at most three digits per part. "1234.1.1.1" stops after 123 and then fails on the
    // missing dot, and "256" is refused by the range check.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    if (i == start || v > 255) return std::nullopt;
    // "01" is refused like inet_pton and Go do: it reads as octal elsewhere.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    // A dot is required only after the first three parts; anything left after the fourth, as in
    // "1.2.3.4.5", fails the end check.
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

bool isPrivateIPv4(const IPv4& ip) {
  // (ip[1] & 0xf0) == 16 holds for 16 through 31, so 172.20.x.x passes and 172.32.x.x does not.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool isLoopbackIPv4(const IPv4& ip) { return ip[0] == 127; }

bool netContains(const IPv4Net& net, const IPv4& ip) {
  // A network without a four-byte mask contains no address.
  if (!net.maskOk) return false;
  for (int i = 0; i < 4; ++i) {
    if ((net.ip[i] & net.mask[i]) != (ip[i] & net.mask[i])) return false;
  }
  return true;
}

namespace {

// The four-byte form of an address and its mask, when the address is IPv4 or IPv4-mapped.
std::optional<IPv4Net> fourByteForm(const IfAddr& a) {
  IPv4Net n;
  // A four-byte address is kept even without a four-byte mask (for example when the system gave
  // none), with maskOk false.
  if (a.addr.size() == 4) {
    std::memcpy(n.ip.data(), a.addr.data(), 4);
    if (a.mask.size() == 4) {
      std::memcpy(n.mask.data(), a.mask.data(), 4);
    } else {
      n.maskOk = false;
    }
    return n;
  }
  if (a.addr.size() != 16) return std::nullopt;
  // The ::ffff:0:0/96 prefix that marks an IPv4 address carried inside an IPv6 one.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.addr.data(), kMapped, 12) != 0) return std::nullopt;
  std::memcpy(n.ip.data(), a.addr.data() + 12, 4);
  // A mapped address's mask has a four-byte form only when it covers the whole prefix.
  n.maskOk = a.mask.size() == 16;
  for (size_t i = 0; n.maskOk && i < 12; ++i) n.maskOk = a.mask[i] == 0xff;
  if (n.maskOk) std::memcpy(n.mask.data(), a.mask.data() + 12, 4);
  return n;
}

}  // namespace

std::vector<IPv4Net> lanIPv4NetsFrom(const std::vector<IfAddr>& addrs) {
  std::vector<IPv4Net> out;
  for (const IfAddr& a : addrs) {
    // Down and loopback interfaces are skipped before their address is examined.
    if (!a.up || a.loopback) continue;
    auto n = fourByteForm(a);
    if (!n || !isPrivateIPv4(n->ip)) continue;
    out.push_back(*n);
  }
  return out;
}

std::vector<IfAddr> listInterfaceAddrs() {
  std::vector<IfAddr> out;
  ifaddrs* list = nullptr;
  // A listing failure yields an empty list rather than an error.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // Entries that carry no address are skipped.
    if (p->ifa_addr == nullptr) continue;
    IfAddr a;
    a.name = p->ifa_name != nullptr ? p->ifa_name : "";
    a.up = (p->ifa_flags & IFF_UP) != 0;
    a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    const int fam = p->ifa_addr->sa_family;
    if (fam == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      a.addr.assign(b, b + 4);
      // The mask is taken only when its family matches the address; otherwise it stays empty.
      if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask);
        const auto* mb = reinterpret_cast<const uint8_t*>(&m->sin_addr);
        a.mask.assign(mb, mb + 4);
      }
    } else if (fam == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
      a.addr.assign(b, b + 16);
      if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET6) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask);
        const auto* mb = reinterpret_cast<const uint8_t*>(&m->sin6_addr);
        a.mask.assign(mb, mb + 16);
      }
    } else {
      continue;  // link-layer entries
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IPv4Net> lanIPv4Nets() { return lanIPv4NetsFrom(listInterfaceAddrs()); }

std::optional<IPv4> broadcastAddr(const IPv4Net& net) {
  if (!net.maskOk) return std::nullopt;
  IPv4 b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(net.ip[i] | static_cast<uint8_t>(~net.mask[i]));
  return b;
}

std::optional<IPv4> localIPForRemote(const IPv4& remote, const std::vector<IPv4Net>& nets) {
  for (const IPv4Net& n : nets) {
    if (netContains(n, remote)) return n.ip;
  }
  if (!nets.empty()) return nets.front().ip;
  return std::nullopt;
}

std::optional<IPv4> localIPForRemote(const IPv4& remote) {
  return localIPForRemote(remote, lanIPv4Nets());
}

std::string listenPortSuffix(std::string_view listen) {
  static constexpr char kDefault[] = ":9090";
  std::string_view port;
  // A bracketed host must be followed directly by ":" and the port. "[::1]:8080" gives ":8080",
  // while "[::1]" or "[::1]8080" give the default.
  if (!listen.empty() && listen.front() == '[') {
    const size_t end = listen.find(']');
    if (end == std::string_view::npos || end + 1 >= listen.size() || listen[end + 1] != ':')
      return kDefault;
    port = listen.substr(end + 2);
    // A second bracket, before or after the closing one, also gives the default.
    if (listen.substr(1).find('[') != std::string_view::npos ||
        listen.substr(end + 1).find(']') != std::string_view::npos)
      return kDefault;
  } else {
    const size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return kDefault;
    const std::string_view host = listen.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return kDefault;  // "::1:80"
    port = listen.substr(colon + 1);
    if (port.find_first_of("[]") != std::string_view::npos) return kDefault;
  }
  if (port.empty()) return kDefault;
  return ":" + std::string(port);
}

std::string routeLocalIPv4(const std::string& ip, int port) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &dst.sin_addr) != 1) return "";
  // Connecting a UDP socket only records the destination and picks a route and a source address;
  // getsockname then reads that source back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr)
      out = buf;
  }
  ::close(fd);
  return out;
}

}  // namespace nerin::platform
