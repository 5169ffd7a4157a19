// Doubles for the vendor-link tests: a scripted HTTP client and a log capture.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "unit/log_capture.h"
#include "platform/http_client.h"

namespace nerin::cloud::testing {

// Answers each request with the result of `answer`; records every request.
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

inline Result<platform::HttpResponse> answer(int status, std::string body = {}) {
  platform::HttpResponse r;
  r.status = status;
  r.bodyBytes = body.size();
  r.body = std::move(body);
  return r;
}

using ScopedLog = nerin::testing::ScopedLog;

}  // namespace nerin::cloud::testing
