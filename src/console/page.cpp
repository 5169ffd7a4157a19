#include "console/page.h"

namespace nerin::console {

void handleHome(const http::Request&, http::Response& res) {
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  // The page changes with every build: browsers ask again rather than show an old one.
  res.setHeader("Cache-Control", "no-cache");
  res.body.assign(consolePage());
}

}  // namespace nerin::console
