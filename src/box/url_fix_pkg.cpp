/*
 * Builds the patch packages sent to boxes and the shell scripts they carry. tarGz writes, for each
 * file, a 512-byte ustar header, the data and zero padding to the next block, closes the archive
 * with two zero blocks, and compresses it all in one deflate call. makePatchPkg packs a script and
 * a version string that way and attaches the SHA-256 of the compressed bytes. urlFixScript and
 * relocateScript join a variable header, the shared shell helpers and one of two script bodies,
 * then fill the placeholders.
 */
#include "box/url_fix_pkg.h"

#include <cstring>

#include <zlib.h>

#include "common/crypto.h"

namespace nerin::box {

namespace {

constexpr size_t kBlock = 512;

// Octal digits, zero-padded to width - 1, then NUL.
void putOctal(char* field, size_t width, unsigned long long v) {
  std::string digits(width - 1, '0');
  // Fills from the last digit leftwards, three bits at a time; i-- > 0 tests before decrementing,
  // so the first index written is width - 2. Example: width 8, v 0755 gives "0000755" then NUL;
  // width 12, v 1000 gives "00000001750" then NUL.
  for (size_t i = width - 1; i-- > 0 && v > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

Result<std::string> gzip(const std::string& data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper with no name and time 0.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("gzip 初始化失败");
  // deflateBound is the worst-case output size for this input, so a single Z_FINISH call can
  // finish the stream; a shorter buffer would leave deflate short of Z_STREAM_END and the call
  // would fail.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // total_out is the real compressed length; it is read before deflateEnd releases the stream
  // state.
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("gzip 压缩失败({})", rc);
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> tarGz(const std::vector<PkgFile>& files) {
  std::string tar;
  for (const PkgFile& f : files) {
    // The name field holds 100 bytes; a 100-byte name fills it with no terminating NUL, as ustar
    // permits, and longer names are refused rather than cut.
    if (f.name.empty() || f.name.size() > 100) return fail("包内文件名非法: {}", f.name);
    // Zero-filled, so every field not written below (link name, owner names, prefix) stays NUL.
    char h[kBlock] = {};
    std::memcpy(h, f.name.data(), f.name.size());
    putOctal(h + 100, 8, f.mode);
    putOctal(h + 108, 8, 0);  // uid
    putOctal(h + 116, 8, 0);  // gid
    putOctal(h + 124, 12, f.data.size());
    putOctal(h + 136, 12, 0);  // mtime
    h[156] = '0';              // regular file
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field as spaces.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL land at 148 to 154, and byte 155 becomes a space, the usual checksum
    // form; the sum of 512 unsigned bytes is at most 130560, well within six octal digits.
    putOctal(h + 148, 7, sum);
    h[155] = ' ';
    tar.append(h, kBlock);
    tar += f.data;
    // Pads to a block boundary: 10 data bytes add 502 zeros; 512 or 0 bytes add none because of
    // the outer % kBlock.
    tar.append((kBlock - f.data.size() % kBlock) % kBlock, '\0');
  }
  // Two zero blocks end the archive.
  tar.append(2 * kBlock, '\0');
  return gzip(tar);
}

Result<FixPkg> makePatchPkg(const std::string& script, const std::string& version) {
  auto body = tarGz({{"vorkel/install.sh", 0755, script}, {"vorkel/VERSION", 0644, version + "\n"}});
  if (!body) return std::unexpected(body.error());
  FixPkg p;
  // The sum is taken before body is moved out of the Result; swapping the two lines would hash a
  // moved-from string.
  p.sum = crypto::hexLower(crypto::sha256(*body));
  p.body = std::move(*body);
  return p;
}

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // pos advances past the inserted text, so a replacement that contains the pattern is not
  // expanded again and the loop ends.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Shared head of both scripts: standard PATH, quiet configuration reads, the report call to
// the gateway (its result is ignored), and the report address the box is using now.
constexpr char kHelpers[] = R"SH(
cfg() { uci -q get "$1" 2>/dev/null; }
say() { logger -t "$TAG" "$*" 2>/dev/null; }
# host:port of a URL: scheme and path removed.
hostport() { printf '%s' "$1" | sed -e 's#^[A-Za-z][A-Za-z0-9+.-]*://##' -e 's#[/?].*$##'; }
report() { wget -q -O /dev/null -T 15 "$GW/fixreport?id=$ID&rc=$1&msg=$2" >/dev/null 2>&1; }
# The report address live in the collector's memory (what the gateway's check sees); the
# configured one only when the box's own face gives nothing.
current_url() {
  SRC=http
  CUR=$(wget -q -O - -T 10 http://127.0.0.1:8088/config 2>/dev/null |
    sed -n 's/.*"url"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' | sed -e 's#\\/#/#g' | head -n 1)
  if [ -z "$CUR" ]; then
    SRC=uci
    CUR=$(cfg nerin_web.main.url)
  fi
}
# Configuration reload after a changed report address: the generic reload, else the service's.
reload_web() {
  reload_config >/dev/null 2>&1 || /etc/init.d/nerin_web reload >/dev/null 2>&1 ||
    /etc/init.d/nerin_web restart >/dev/null 2>&1
}
restart_discover() {
  [ -x /etc/init.d/nerindiscover ] && /etc/init.d/nerindiscover restart >/dev/null 2>&1
}

ID=$(cfg nerin_web.main.devid)
SRV=$(cfg nerin_web.main.server | sed -e 's#/*$##')
)SH";

// Fixes the heartbeat server when it names the gateway's host with another port, then the report
// address when it is empty or points elsewhere than the server; the local endpoint is tried first,
// and uci with a reload and a discovery restart when its answer lacks "ok":1.
constexpr char kUrlFixBody[] = R"SH(
GWHP=$(hostport "$GW")

# Heartbeat address on this very machine but with the wrong port: the box delivers readings yet
# never heartbeats here. A server on another host (straight to the cloud) and an empty one
# (waiting for a beacon) are left alone. The agent re-reads it on its next cycle: no restart.
if [ -n "$SRV" ]; then
  SRVHP=$(hostport "$SRV")
  if [ "$SRVHP" != "$GWHP" ] && [ "${SRVHP%%:*}" = "${GWHP%%:*}" ]; then
    uci set nerin_web.main.server="$GW" && uci commit nerin_web
    say "heartbeat address $SRV -> $GW"
    report srv "$SRVHP-to-$GWHP"
    SRV=$GW
  fi
fi

current_url
if [ -n "$CUR" ]; then
  if [ -z "$SRV" ] || [ "$(hostport "$CUR")" = "$(hostport "$SRV")" ]; then
    say "report address already right: $CUR ($SRC)"
    report skip "already-$SRC"
    exit 0
  fi
  WHY=mismatch
else
  WHY=empty
fi

NEW="${SRV:-$GW}/ingest"
# Preferred: the box's own face changes memory, configuration and the collector in one call.
ANS=$(wget -q -O - -T 20 "http://127.0.0.1:8088/start?url=$NEW" 2>/dev/null)
case "$ANS" in
  *'"ok":1'*)
    say "report address ${CUR:-(empty)} -> $NEW via http ($WHY)"
    report ok "http-$WHY"
    exit 0
    ;;
esac
uci set nerin_web.main.url="$NEW" && uci commit nerin_web
say "report address ${CUR:-(empty)} -> $NEW via uci ($WHY)"
reload_web
# nerindiscover remembers the address it applied last; restart it so the change is its baseline.
restart_discover
report uci "fallback-$WHY"
exit 0
)SH";

// Moves both addresses to TARGET, changing only what differs; the discovery restart and the
// relocate report happen only when a note was made.
constexpr char kRelocateBody[] = R"SH(
NEW="$TARGET/ingest"
NOTES=
note() { NOTES=${NOTES:+$NOTES,}$1; }

# Heartbeat address first; the agent picks it up on its next cycle, nothing is restarted.
if [ "$SRV" != "$TARGET" ]; then
  uci set nerin_web.main.server="$TARGET" && uci commit nerin_web
  say "heartbeat address ${SRV:-(empty)} -> $TARGET"
  note srv
fi

current_url
if [ "$CUR" != "$NEW" ]; then
  ANS=$(wget -q -O - -T 20 "http://127.0.0.1:8088/start?url=$NEW" 2>/dev/null)
  case "$ANS" in
    *'"ok":1'*)
      note url
      ;;
    *)
      uci set nerin_web.main.url="$NEW" && uci commit nerin_web
      reload_web
      note url-uci
      ;;
  esac
  say "report address ${CUR:-(empty)} -> $NEW"
fi

if [ -n "$NOTES" ]; then
  # The beacons already name the target, so the restarted listener is not pulled back.
  restart_discover
  report relocate "$NOTES"
else
  report skip already-target
fi
exit 0
)SH";

}  // namespace

std::string urlFixScript(const std::string& gatewayBase) {
  std::string s =
      "#!/bin/sh\n"
      "# Address patch from the gateway: points the box's report address, and a heartbeat\n"
      "# address with the wrong port, back at the gateway. Changes configuration only.\n"
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
      "export PATH\n"
      "GW='%GW%'\n"
      "TAG=nerin_web_urlfix\n";
  // GW and TAG are set in the header before the helpers, whose say and report functions read them.
  s += kHelpers;
  s += kUrlFixBody;
  replaceAll(s, "%GW%", gatewayBase);
  return s;
}

std::string relocateScript(const std::string& gatewayBase, const std::string& target) {
  std::string s =
      "#!/bin/sh\n"
      "# Relocation patch from the gateway: points the box's report and heartbeat addresses at\n"
      "# the gateway's new address. Changes configuration only.\n"
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
      "export PATH\n"
      "GW='%GW%'\n"
      "TARGET='%TARGET%'\n"
      "TAG=nerin_web_relocate\n";
  s += kHelpers;
  s += kRelocateBody;
  // The target is checked to be a plain http://address:port, so it brings no placeholder in.
  replaceAll(s, "%TARGET%", target);
  replaceAll(s, "%GW%", gatewayBase);
  return s;
}

}  // namespace nerin::box
