"""The fake ward box's root file system: Debian's static busybox with its applet links, plus
stubs for the box's own tools, built into a directory that the box chroots into.

Stubs (all record themselves in the box journal, /var/ward/journal.jsonl inside the root):

    /sbin/uci                    OpenWrt's configuration tool: get, set, delete, commit, show,
                                 export, changes, revert; packages in /etc/config/<pkg>
                                 (OpenWrt syntax), changes staged in /tmp/.uci/<pkg> until commit
    /etc/init.d/nerin_web        start|stop|restart|reload|enable|disable|status|enabled
    /etc/init.d/nerindiscover    (the same; the state is kept in /var/run/ward/<service>)
    /etc/init.d/nerincert
    /sbin/reload_config          OpenWrt's generic reload
    /usr/bin/vedure              the serial tap tool: prints a frame line twice a second until
                                 ended (at most 10 minutes)
    /usr/bin/wget                busybox wget that also takes -T SECONDS (Debian's static
                                 busybox lacks the option and crashes on it; box scripts use it;
                                 see _install_busybox)

Debian's busybox runs its own applets before anything on PATH, so `logger`, `date` or `reboot`
cannot be replaced by scripts. Instead: /dev/log is a socket of the box process (every
`logger` line lands in the journal); box commands run with CAP_SYS_TIME, CAP_SYS_BOOT and
friends dropped, so `date -s` fails with "Operation not permitted" instead of moving the host's
clock; and the box runs as init of its own PID namespace, so `reboot` only signals the box
(recorded, see ward_box.py) and `killall` sees only the box's own processes.

The Python side reads and writes the same package files (read_uci, write_uci) under the same
lock file as the stub, so the box's processes and the box's scripts share one configuration.
"""

import os
import stat
import subprocess
import time

BUSYBOX = "/bin/busybox"
JOURNAL = "/var/ward/journal.jsonl"
UCI_LOCK = "/var/lock/uci.d"

_JOURNAL_SH = r"""#!/bin/sh
# journal KIND [ARG...]: one JSON line about what a box tool was asked, for the tests.
t=$(/bin/busybox date +%s)
exec /bin/busybox awk -v t="$t" -v pid="$$" '
function esc(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); gsub(/\n/, "\\n", s);
                  gsub(/\r/, "\\r", s); gsub(/\t/, "\\t", s); return "\"" s "\"" }
BEGIN {
  line = "{\"t\":" t ",\"src\":\"root\",\"pid\":" pid ",\"kind\":" esc(ARGV[1]) ",\"args\":["
  for (i = 2; i < ARGC; i++) line = line (i > 2 ? "," : "") esc(ARGV[i])
  print line "]}" >> "/var/ward/journal.jsonl"
  exit 0
}' "$@"
"""

_UCI_AWK = r"""# The fake box's uci model: a committed package file in OpenWrt syntax, then the staged
# changes (tab-separated: set KEY VALUE, del KEY). mode: get, show, write, has.
function unq(v) {
  if (v ~ /^'.*'$/) { v = substr(v, 2, length(v) - 2); gsub(/'\\''/, "'", v); return v }
  if (v ~ /^".*"$/) { return substr(v, 2, length(v) - 2) }
  return v
}
function q(v) { gsub(/'/, "'\\''", v); return "'" v "'" }
function addsec(s, t) { if (!(s in stype)) { ns++; sname[ns] = s } stype[s] = t; sdead[s] = 0 }
function setopt(s, o, v) {
  if (!((s, o) in val)) { on[s]++; okey[s, on[s]] = o }
  val[s, o] = v; odead[s, o] = 0
}
function live(s) { return (s in stype) && !sdead[s] }
function has(s, o) { return live(s) && ((s, o) in val) && !odead[s, o] }
function rest(line, n,   i) {
  # the text after the first n words of a committed line
  sub(/^[ \t]+/, "", line)
  for (i = 0; i < n; i++) sub(/^[^ \t]+[ \t]*/, "", line)
  return line
}
FILENAME != stage {
  if ($1 == "config") {
    cur = (NF >= 3) ? unq($3) : sprintf("cfg%02x", ++anon); addsec(cur, unq($2)); next
  }
  if ($1 == "option" && cur != "") { setopt(cur, unq($2), unq(rest($0, 2))); next }
  if ($1 == "list" && cur != "") {
    o = unq($2); v = unq(rest($0, 2))
    if (has(cur, o)) setopt(cur, o, val[cur, o] " " v); else setopt(cur, o, v)
  }
  next
}
{
  n = split($0, f, "\t"); op = f[1]; k = f[2]; v = f[3]
  for (i = 4; i <= n; i++) v = v "\t" f[i]
  d = index(k, "."); if (d) { s = substr(k, 1, d - 1); o = substr(k, d + 1) } else { s = k; o = "" }
  if (op == "set") { if (o == "") addsec(s, v); else if (s in stype) setopt(s, o, v) }
  else if (op == "del") { if (o == "") sdead[s] = 1; else odead[s, o] = 1 }
}
END {
  d = index(key, "."); if (d) { ks = substr(key, 1, d - 1); ko = substr(key, d + 1) } else { ks = key; ko = "" }
  if (mode == "has") { exit (ko == "" ? live(ks) : has(ks, ko)) ? 0 : 1 }
  if (mode == "get") {
    if (ko == "") { if (!live(ks)) exit 1; print stype[ks]; exit 0 }
    if (!has(ks, ko)) exit 1
    print val[ks, ko]; exit 0
  }
  if (mode == "show") {
    found = 0
    for (i = 1; i <= ns; i++) {
      s = sname[i]; if (!live(s) || (ks != "" && s != ks)) continue
      if (ko == "") { print pkg "." s "=" stype[s]; found = 1 }
      for (j = 1; j <= on[s]; j++) {
        o = okey[s, j]; if (odead[s, o] || (ko != "" && o != ko)) continue
        print pkg "." s "." o "=" q(val[s, o]); found = 1
      }
    }
    exit found ? 0 : 1
  }
  if (mode == "write") {
    for (i = 1; i <= ns; i++) {
      s = sname[i]; if (!live(s)) continue
      print ""; print "config " stype[s] " " q(s)
      for (j = 1; j <= on[s]; j++) { o = okey[s, j]; if (!odead[s, o]) print "\toption " o " " q(val[s, o]) }
    }
    exit 0
  }
}
"""

_UCI_SH = r"""#!/bin/sh
# uci of the fake box (see /usr/lib/ward/uci.awk for the model).
CONF=/etc/config
STAGE=/tmp/.uci
AWK="/bin/busybox awk"
quiet=0
/usr/lib/ward/journal uci "$@"
while [ $# -gt 0 ]; do
  case "$1" in
    -q) quiet=1; shift ;;
    -c) CONF=$2; shift 2 ;;
    -P|-p|-t) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
err() { [ "$quiet" = 1 ] || echo "uci: $1" >&2; exit 1; }
model() { # model MODE PKG KEY
  f=$CONF/$2; [ -f "$f" ] || f=/dev/null
  s=$STAGE/$2; [ -f "$s" ] || s=/dev/null
  $AWK -v mode="$1" -v pkg="$2" -v key="$3" -v stage="$s" -f /usr/lib/ward/uci.awk "$f" "$s"
}
split() { # split PKG.REST -> pkg rest
  pkg=${1%%.*}; rest=""; [ "$pkg" = "$1" ] || rest=${1#*.}
}
mkdir -p "$STAGE" /var/lock
lock() { # the same lock as the box's own services: a directory, made atomically
  i=0
  while ! mkdir /var/lock/uci.d 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || break; sleep 0.05
  done
  trap 'rmdir /var/lock/uci.d 2>/dev/null' EXIT
}
cmd=$1; [ $# -gt 0 ] && shift
case "$cmd" in
  get)
    [ $# = 1 ] || err "Invalid argument"
    split "$1"; [ -n "$rest" ] || err "Invalid argument"
    model get "$pkg" "$rest" || err "Entry not found" ;;
  set)
    [ $# = 1 ] || err "Invalid argument"
    key=${1%%=*}; [ "$key" != "$1" ] || err "Invalid argument"
    value=${1#*=}
    split "$key"; [ -n "$rest" ] || err "Invalid argument"
    case "$rest" in
      *.*) model has "$pkg" "${rest%%.*}" || err "Invalid argument" ;;
    esac
    lock
    printf 'set\t%s\t%s\n' "$rest" "$value" >> "$STAGE/$pkg" ;;
  delete|del)
    [ $# = 1 ] || err "Invalid argument"
    split "$1"; [ -n "$rest" ] || err "Invalid argument"
    model has "$pkg" "$rest" || err "Entry not found"
    lock
    printf 'del\t%s\n' "$rest" >> "$STAGE/$pkg" ;;
  commit)
    lock
    pkgs=$1; [ -n "$pkgs" ] || pkgs=$(ls "$STAGE" 2>/dev/null)
    for p in $pkgs; do
      [ -f "$STAGE/$p" ] || continue
      model write "$p" "" > "$CONF/.$p.new" && mv "$CONF/.$p.new" "$CONF/$p" && rm -f "$STAGE/$p" &&
        /usr/lib/ward/journal uci-committed "$p"
    done ;;
  revert)
    split "$1"; rm -f "$STAGE/$pkg" ;;
  show|export)
    if [ $# = 0 ]; then
      for f in "$CONF"/*; do [ -f "$f" ] && model show "${f##*/}" ""; done; exit 0
    fi
    split "$1"; model show "$pkg" "$rest" || err "Entry not found" ;;
  changes)
    for f in "$STAGE"/*; do
      [ -f "$f" ] || continue; p=${f##*/}; [ -z "$1" ] || [ "$1" = "$p" ] || continue
      $AWK -F '\t' -v p="$p" -v sq="'" '$1 == "set" { print p "." $2 "=" sq $3 sq }
                               $1 == "del" { print "-" p "." $2 }' "$f"
    done ;;
  *) err "unknown command: $cmd" ;;
esac
"""

_INIT_SH = r"""#!/bin/sh
# Init script of the fake box: records what it was asked and keeps a state file.
svc=${0##*/}
st=/var/run/ward/$svc
mkdir -p /var/run/ward
/usr/lib/ward/journal init "$svc" "$@"
case "$1" in
  start|restart|reload|boot) echo running > "$st" ;;
  stop) echo stopped > "$st" ;;
  status|running)
    if [ "$(cat "$st" 2>/dev/null)" = running ]; then echo running; exit 0; fi
    echo inactive; exit 1 ;;
  enable|disable|enabled) ;;
  "") echo "Syntax: $0 [command]" >&2; exit 1 ;;
esac
exit 0
"""

_RELOAD_SH = r"""#!/bin/sh
# OpenWrt's generic reload on the fake box: recorded; the box reloads its services' settings.
/usr/lib/ward/journal reload_config "$@"
exit 0
"""

_VEDURE_SH = r"""#!/bin/sh
# The fake box's serial tap tool: records its arguments, prints frames until ended.
/usr/lib/ward/journal vedure "$@"
dev=; baud=9600
while [ $# -gt 0 ]; do
  case "$1" in
    -d) dev=$2; shift 2 ;;
    -b) baud=$2; shift 2 ;;
    -F|-B|-m) shift 2 ;;
    *) shift ;;
  esac
done
echo "vedure: tap $dev @ $baud"
trap 'echo "vedure: stopped"; exit 0' INT TERM HUP
i=0
while [ $i -lt 1200 ]; do
  i=$((i + 1))
  echo "RX $i 55 AA 01 02 03"
  sleep 0.5
done
"""

_WGET_SH = r"""#!/bin/sh
# wget that takes -T SECONDS, as a box's wget does (uclient-fetch, or a busybox built with the
# option). Debian's static busybox is built without it and dies with SIGSEGV when given -T, so
# the time-out is kept with busybox timeout around busybox's own wget.
bb=/usr/lib/ward/busybox
t=
n=$#
while [ "$n" -gt 0 ]; do
  a=$1; shift; n=$((n - 1))
  case $a in
    -T) t=$1; shift; n=$((n - 1)) ;;
    -T*) t=${a#-T} ;;
    --timeout=*) t=${a#--timeout=} ;;
    *) set -- "$@" "$a" ;;
  esac
done
if [ -n "$t" ]; then
  exec $bb timeout "$t" $bb wget "$@"
fi
exec $bb wget "$@"
"""

# Stub path inside the root -> script text.
STUBS = {
    "/usr/lib/ward/journal": _JOURNAL_SH,
    "/sbin/uci": _UCI_SH,
    "/etc/init.d/nerin_web": _INIT_SH,
    "/etc/init.d/nerindiscover": _INIT_SH,
    "/etc/init.d/nerincert": _INIT_SH,
    "/sbin/reload_config": _RELOAD_SH,
    "/usr/bin/vedure": _VEDURE_SH,
    "/usr/bin/wget": _WGET_SH,
}

# Character devices a box script may touch: (name, major, minor).
DEVICES = [("null", 1, 3), ("zero", 1, 5), ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0)]


def _inside(root, path):
    return os.path.join(root, path.lstrip("/"))


def _write(path, text, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


# In the applet table of busybox's name list (sorted, NUL-separated).
_WGET_APPLET = b"\0wc\0wget\0which\0"
_WGET_HIDDEN = b"\0wc\0wgex\0which\0"


def _install_busybox(root):
    """Puts busybox in the root as /bin/busybox, with its wget applet renamed, and untouched as
    /usr/lib/ward/busybox.

    Debian's busybox-static runs its own applet for a command name it knows, before any PATH
    lookup, whenever /proc is mounted (it re-executes /proc/self/exe), and the box root has
    /proc. Its wget applet crashes on -T, which box scripts pass (a box's wget takes it). With
    the name changed in the root's copy (same length, same sort order, so the applet lookup
    still works), the shell finds /usr/bin/wget on PATH instead: the stub above, which runs
    the untouched copy's wget under timeout."""
    with open(BUSYBOX, "rb") as f:
        data = f.read()
    if data.count(_WGET_APPLET) != 1:
        raise RuntimeError("ward root: %s has no single wget entry in its applet list; the "
                           "wget stub of the box root needs updating" % BUSYBOX)
    for rel, body in (("usr/lib/ward/busybox", data),
                      ("bin/busybox", data.replace(_WGET_APPLET, _WGET_HIDDEN))):
        path = _inside(root, rel)
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "wb") as f:
            f.write(body)
        os.chmod(path, 0o755)


def build_root(root, config, serial_devices=("ttyS1", "ttyUSB0")):
    """Builds the box root at `root`. config: {package: [(section, type, {option: value})]}.

    Serial devices are plain files under /dev, so a test can read what was written to them."""
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "usr/lib/ward", "etc/config", "etc/init.d",
              "dev", "proc", "root", "tmp", "var/ward", "var/run/ward", "var/lock", "var/log"):
        os.makedirs(_inside(root, d), exist_ok=True)
    os.chmod(_inside(root, "tmp"), 0o1777)
    _install_busybox(root)
    applets = subprocess.run([BUSYBOX, "--list-full"], capture_output=True, text=True,
                             check=True, timeout=10).stdout.split()
    for rel in applets:
        link = _inside(root, rel)
        if rel == "bin/busybox" or os.path.lexists(link):
            continue
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink("/bin/busybox", link)
    for path, text in STUBS.items():
        _write(_inside(root, path), text, 0o755)
    _write(_inside(root, "usr/lib/ward/uci.awk"), _UCI_AWK, 0o644)
    _write(_inside(root, "etc/passwd"), "root:x:0:0:root:/root:/bin/ash\n", 0o644)
    _write(_inside(root, "etc/group"), "root:x:0:\n", 0o644)
    _write(_inside(root, "etc/openwrt_release"),
           "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='fake-ward'\n", 0o644)
    for name, major, minor in DEVICES:
        path = _inside(root, "dev/" + name)
        if not os.path.lexists(path):
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
    for name in serial_devices:
        _write(_inside(root, "dev/" + name), "", 0o666)
    open(_inside(root, JOURNAL), "a").close()
    for pkg, sections in config.items():
        write_uci(root, pkg, sections)


# ---- the same configuration from Python ----

def _unq(v):
    if len(v) >= 2 and v[0] == v[-1] == "'":
        return v[1:-1].replace("'\\''", "'")
    if len(v) >= 2 and v[0] == v[-1] == '"':
        return v[1:-1]
    return v


def _q(v):
    return "'" + v.replace("'", "'\\''") + "'"


def parse_uci(text):
    """OpenWrt package text -> [(section, type, {option: value})] in file order."""
    sections = []
    anon = 0
    for line in text.splitlines():
        words = line.split(None, 2)
        if not words:
            continue
        if words[0] == "config" and len(words) >= 2:
            parts = line.split(None, 2)
            if len(parts) == 3:
                name = _unq(parts[2].strip())
            else:
                anon += 1
                name = "cfg%02x" % anon
            sections.append((name, _unq(parts[1]), {}))
        elif words[0] in ("option", "list") and len(words) == 3 and sections:
            opts = sections[-1][2]
            value = _unq(words[2].strip())
            if words[0] == "list" and words[1] in opts:
                value = opts[words[1]] + " " + value
            opts[_unq(words[1])] = value
    return sections


def format_uci(sections):
    out = []
    for name, type_, opts in sections:
        out.append("")
        out.append("config %s %s" % (type_, _q(name)))
        for k, v in opts.items():
            out.append("\toption %s %s" % (k, _q(str(v))))
    return "\n".join(out) + "\n"


class _UciLock:
    """The uci stub's lock: a directory made atomically; given up after 5 s (a stale lock of
    a killed script must not wedge the box)."""

    def __init__(self, root):
        self.path = _inside(root, UCI_LOCK)

    def __enter__(self):
        deadline = time.monotonic() + 5
        while True:
            try:
                os.mkdir(self.path)
                self.held = True
                return self
            except FileExistsError:
                if time.monotonic() > deadline:
                    self.held = False
                    return self
                time.sleep(0.05)

    def __exit__(self, *exc):
        if self.held:
            try:
                os.rmdir(self.path)
            except OSError:
                pass


def read_uci(root, pkg):
    """The committed sections of one package ([] when it does not exist)."""
    try:
        with open(_inside(root, "etc/config/" + pkg), encoding="utf-8", errors="replace") as f:
            return parse_uci(f.read())
    except FileNotFoundError:
        return []


def write_uci(root, pkg, sections):
    path = _inside(root, "etc/config/" + pkg)
    tmp = _inside(root, "etc/config/." + pkg + ".py")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(format_uci(sections))
    os.replace(tmp, path)


def uci_get(root, key):
    """Committed value of pkg.section.option, or None."""
    parts = key.split(".", 2)
    if len(parts) != 3:
        return None
    for name, _type, opts in read_uci(root, parts[0]):
        if name == parts[1]:
            return opts.get(parts[2])
    return None


def uci_set(root, values):
    """Commits {"pkg.section.option": value, ...} at once, as the box's own services do."""
    with _UciLock(root):
        by_pkg = {}
        for key, value in values.items():
            pkg, sec, opt = key.split(".", 2)
            by_pkg.setdefault(pkg, []).append((sec, opt, value))
        for pkg, changes in by_pkg.items():
            sections = read_uci(root, pkg)
            for sec, opt, value in changes:
                for name, _type, opts in sections:
                    if name == sec:
                        opts[opt] = value
                        break
                else:
                    sections.append((sec, sec, {opt: value}))
            write_uci(root, pkg, sections)
