// The console page: one self-contained HTML page (markup, style and script, no outside
// resource), joined from web/ at build time and embedded in the program.
#pragma once

#include <string_view>

#include "http/http.h"

namespace nerin::console {

// The page's bytes (defined in the generated console_page.cpp).
std::string_view consolePage();

// "/" with any method: 200 with the page as text/html; charset=utf-8.
void handleHome(const http::Request& req, http::Response& res);

}  // namespace nerin::console
