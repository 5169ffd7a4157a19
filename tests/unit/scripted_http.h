// An HTTP client double for unit tests: each request is recorded and answered by a function
// the test sets (it may be called from several threads at once).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/http_client.h"

namespace nerin::testing {

class ScriptedHttp final : public platform::HttpClient {
 public:
  std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> answer;

  Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(req);
    }
    return answer(req);
  }
  std::vector<platform::HttpRequest> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;  // guards sent_
  std::vector<platform::HttpRequest> sent_;
};

// A whole answer with this status and body.
inline Result<platform::HttpResponse> answer(int status, std::string body = {}) {
  platform::HttpResponse r;
  r.status = status;
  r.bodyBytes = body.size();
  r.body = std::move(body);
  return r;
}

}  // namespace nerin::testing
