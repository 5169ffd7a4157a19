/*
 * Implements HttpClient over libcurl easy handles kept in a mutex-guarded pool. send takes an idle
 * handle, or makes a new one when the pool is empty. perform resets the handle and configures it
 * for the request, runs the transfer with onBody filling a BodySink, and reads status, headers and
 * timings back from the handle. The handle then returns to the pool with its connections for the
 * next send. globalInit runs libcurl's global setup once, however many clients are built.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace nerin::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Target of onBody: out is the response body, max caps how much of it is kept, and total counts
// every byte received.
struct BodySink {
  std::string* out;
  size_t max;
  size_t total = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Example: with maxBody 65536 and a 100000-byte answer, body keeps 65536 bytes while total
  // reaches 100000, which perform copies to bodyBytes.
  const size_t len = size * n;
  sink->total += len;
  if (sink->out->size() < sink->max) {
    sink->out->append(data, std::min(len, sink->max - sink->out->size()));
  }
  return len;  // the rest is read and dropped, so the connection stays usable
}

// Names compare case-insensitively, so a caller's "content-type" also suppresses the empty
// Content-Type line.
bool hasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& h) {
    if (h.first.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(h.first[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        return false;
    }
    return true;
  });
}

std::chrono::microseconds infoTime(CURL* h, CURLINFO what) {
  curl_off_t v = 0;
  // A timing that libcurl cannot report reads as zero.
  if (curl_easy_getinfo(h, what, &v) != CURLE_OK) return std::chrono::microseconds{0};
  return std::chrono::microseconds{v};
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() { globalInit(); }
  ~CurlHttpClient() override {
    for (CURL* h : free_) curl_easy_cleanup(h);
  }

  Result<HttpResponse> send(const HttpRequest& req) override {
    CURL* h = acquire();
    // Happens only when the pool is empty and curl_easy_init returns null.
    if (h == nullptr) return fail("初始化 HTTP 客户端失败");
    auto res = perform(h, req);
    // The handle goes back to the pool whether or not the request succeeded.
    release(h);
    return res;
  }

 private:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        CURL* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    // The new handle is made outside the lock, so a slow init does not block other threads that
    // are releasing handles.
    return curl_easy_init();
  }

  void release(CURL* h) {
    std::lock_guard lock(mu_);
    free_.push_back(h);
  }

  Result<HttpResponse> perform(CURL* h, const HttpRequest& req) {
    // Reset drops the previous request's options but keeps the handle's live connections.
    curl_easy_reset(h);
    HttpResponse resp;
    BodySink sink{&resp.body, req.maxBody};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) {
      // libcurl sends a header given as "Name;" with an empty value, while "Name:" with nothing
      // after it would remove the header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // A bare "Name:" removes a header that libcurl would otherwise add itself: Expect here, and
    // Content-Type on the next line.
    headers = curl_slist_append(headers, "Expect:");
    if (!hasHeader(req, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which matters when several threads send
    // at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (req.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl keeps a pointer to the body rather than a copy, so req.body must stay unchanged
      // until curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // Other methods such as PUT keep the body setup above and change only the method word that
      // is sent.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(h);
    // The list is freed only after the transfer, because libcurl reads it during
    // curl_easy_perform.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      // The system's own reason when there is one (refused, unreachable, timed out), so callers
      // can tell them apart by errno; libcurl's code otherwise.
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      const int code = osErrno != 0 ? static_cast<int>(osErrno) : static_cast<int>(rc);
      return fail(fmt::format("{} {}: {}", req.method, req.url, text), code);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    resp.bodyBytes = sink.total;
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    // Zero new connections means the request ran over a connection the handle already had open.
    resp.reusedConnection = connects == 0;
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
      resp.location = redirect;
    char* ctype = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype) == CURLE_OK && ctype != nullptr)
      resp.contentType = ctype;
    resp.timing.connect = infoTime(h, CURLINFO_CONNECT_TIME_T);
    resp.timing.firstByte = infoTime(h, CURLINFO_STARTTRANSFER_TIME_T);
    resp.timing.total = infoTime(h, CURLINFO_TOTAL_TIME_T);
    return resp;
  }

  std::mutex mu_;  // guards free_
  std::vector<CURL*> free_;  // idle handles, each with the connections it keeps alive
};

}  // namespace

std::shared_ptr<HttpClient> newCurlHttpClient() { return std::make_shared<CurlHttpClient>(); }

}  // namespace nerin::platform
