// Box patch packages: a shell script and a VERSION file in a gzip-compressed tar, as the box's
// update agent unpacks and runs them ("vorkel/install.sh" 0755, then "vorkel/VERSION" 0644).
// Headers carry no times and owner 0, so equal inputs give byte-identical packages (and equal
// sums): a box that fetches the same package twice sees the same digest.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace nerin::box {

// One built package.
struct FixPkg {
  std::string body;  // the gzip-compressed tar
  std::string sum;   // SHA-256 of body, 64 lower-case hexadecimal digits
};

struct PkgFile {
  std::string name;  // at most 100 bytes
  unsigned mode = 0644;
  std::string data;
};

// A ustar archive of files in the given order, gzip-compressed at the default level.
Result<std::string> tarGz(const std::vector<PkgFile>& files);

// The install script plus VERSION (version followed by a line feed), with its sum.
Result<FixPkg> makePatchPkg(const std::string& script, const std::string& version);

// The box-side scripts with their placeholders filled. Callers check that the values carry no
// single quote, CR or LF (they sit inside single quotes in the script).
std::string urlFixScript(const std::string& gatewayBase);
std::string relocateScript(const std::string& gatewayBase, const std::string& target);

}  // namespace nerin::box
