// A minimal hospital platform for the drain benchmark: a keep-alive HTTP/1.1 responder on
// 127.0.0.1 that answers every POST at once with {"success":true,"code":0} and counts what it
// saw. The Python fake (tests/fakes/fake_platform.py) tops out near the rate the gateway drains
// at, so the benchmark can use this one instead. Same control surface as the Python fake:
//   GET  /__fake/stats  {"requests":N,"records":N,"connections":N,"sig_mismatches":N}
//   POST /__fake/clear  resets the counts
// A passthrough envelope ({"batch":[...]...}) counts its records, any other request one. With
// --access-key and --secret every request's X-Box-* signature is recomputed and checked.
//
// Usage: drain_bench [--port N] [--access-key K --secret S] [--max-seconds N]
// Prints the port on the first line; stops on SIGTERM/SIGINT or after --max-seconds (900).
// Build: target drain_bench (-DNERIN_BUILD_BENCH=ON), or on its own:
//   g++ -O2 -std=c++2b bench/drain_bench.cpp -o build/drain_bench -lcrypto -lpthread
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> gRequests{0}, gRecords{0}, gConnections{0}, gSigBad{0};
// Bumped by a clear: a connection counts again once it carries a request after the clear.
std::atomic<uint64_t> gGeneration{1};
std::atomic<bool> gStop{false};
std::string gAccessKey, gSecret;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Records in a passthrough envelope: the elements of the top-level "batch" array.
uint64_t recordsOf(std::string_view body) {
  constexpr std::string_view kHead = "{\"batch\":[";
  if (body.substr(0, kHead.size()) != kHead) return 1;
  uint64_t n = 0;
  int depth = 0;
  bool inString = false, escaped = false, any = false;
  for (size_t i = kHead.size(); i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return any ? n + 1 : 0;  // end of the batch array
      --depth;
    } else if (c == ',' && depth == 0) {
      ++n;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) any = true;
  }
  return n;
}

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool signatureOK(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view path, std::string_view body) {
  std::string key, ts, nonce, sign;
  for (const auto& [k, v] : headers) {
    std::string name = lower(k);
    if (name == "x-box-access-key") key = v;
    else if (name == "x-box-timestamp") ts = v;
    else if (name == "x-box-nonce") nonce = v;
    else if (name == "x-box-sign") sign = v;
  }
  if (key != gAccessKey || ts.empty() || nonce.size() != 32 || sign.empty()) return false;
  std::string signPath(path.substr(0, path.find('?')));
  if (signPath.rfind("/api/", 0) != 0) signPath = "/api" + signPath;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(body.data(), body.size(), digest, &dlen, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < dlen; ++i) {
    static const char* kHex = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  std::string text = "_access_key=" + key + "&_timestamp=" + ts + "&_nonce=" + nonce +
                     "&_method=POST&_path=" + signPath + "&_body_sha256=" + hex;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mlen = 0;
  HMAC(EVP_sha1(), gSecret.data(), static_cast<int>(gSecret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mlen);
  return base64(mac, mlen) == sign;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string answer(int status, std::string_view body) {
  char head[160];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                        status, status == 200 ? "OK" : "Not Found", body.size());
  return std::string(head, static_cast<size_t>(n)) + std::string(body);
}

void serve(int fd) {
  uint64_t countedIn = 0;  // generation in which this connection was counted (0: never)
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (gStop.load()) { ::close(fd); return; }
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) { ::close(fd); return; }
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string_view head(buf.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string method(line.substr(0, sp1));
    std::string path(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::vector<std::pair<std::string, std::string>> headers;
    size_t length = 0;
    bool close = false;
    for (size_t pos = lineEnd + 2; pos < head.size();) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        std::string name(h.substr(0, colon));
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        std::string lname = lower(name);
        if (lname == "content-length") length = std::strtoul(std::string(v).c_str(), nullptr, 10);
        if (lname == "connection" && lower(v) == "close") close = true;
        headers.emplace_back(std::move(name), std::string(v));
      }
      pos = end + 2;
    }
    const size_t need = headEnd + 4 + length;
    while (buf.size() < need) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) { ::close(fd); return; }
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string_view body(buf.data() + headEnd + 4, length);

    std::string out;
    if (path == "/__fake/stats") {
      char js[200];
      int n = std::snprintf(js, sizeof js,
                            "{\"requests\":%llu,\"records\":%llu,\"connections\":%llu,\"sig_mismatches\":%llu}",
                            (unsigned long long)gRequests.load(), (unsigned long long)gRecords.load(),
                            (unsigned long long)gConnections.load(), (unsigned long long)gSigBad.load());
      out = answer(200, std::string_view(js, static_cast<size_t>(n)));
    } else if (path == "/__fake/clear") {
      gRequests = 0;
      gRecords = 0;
      gConnections = 0;
      gSigBad = 0;
      gGeneration.fetch_add(1);
      out = answer(200, "{\"ok\":true}");
    } else if (path.rfind("/__fake/", 0) == 0) {
      out = answer(200, "{\"ok\":true}");  // scripts are not supported: always success
    } else if (method == "POST") {
      // Only connections that carry platform requests count, not the control polls.
      if (uint64_t g = gGeneration.load(); countedIn != g) {
        countedIn = g;
        gConnections.fetch_add(1);
      }
      if (!gSecret.empty() && !signatureOK(headers, path, body)) gSigBad.fetch_add(1);
      gRecords.fetch_add(recordsOf(body));
      gRequests.fetch_add(1);  // last, so a reader that sees the count also sees the records
      out = answer(200, "{\"success\":true,\"code\":0}");
    } else {
      out = answer(404, "not found");
    }
    buf.erase(0, need);
    if (!sendAll(fd, out) || close) { ::close(fd); return; }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double maxSeconds = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--access-key") gAccessKey = argv[i + 1];
    else if (a == "--secret") gSecret = argv[i + 1];
    else if (a == "--max-seconds") maxSeconds = std::atof(argv[i + 1]);
    else { std::fprintf(stderr, "unknown option %s\n", argv[i]); return 2; }
  }
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t alen = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::signal(SIGTERM, [](int) { gStop = true; });
  std::signal(SIGINT, [](int) { gStop = true; });
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(maxSeconds * 1000));
  while (!gStop.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
  ::close(ls);
  return 0;
}
