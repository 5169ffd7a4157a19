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
#include "platform/http_client.h"
#include "unit/log_capture.h"
#include "unit/scripted_http.h"

namespace nerin::cloud::testing {

using nerin::testing::ScriptedHttp;
using nerin::testing::answer;

using ScopedLog = nerin::testing::ScopedLog;

}  // namespace nerin::cloud::testing
