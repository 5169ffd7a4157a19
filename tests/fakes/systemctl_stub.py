#!/usr/bin/python3
"""A stand-in for systemctl, for tests on machines where systemd does not run (CI containers).

It reads the unit files the code under test wrote, the way systemd reads them, and keeps the
state of each unit in a directory of its own. Every call is recorded in a journal the test
reads; a small supervisor process per started service plays the service manager: it runs
ExecStart in WorkingDirectory with NOTIFY_SOCKET set (Type=notify: "active" once the process
sends READY=1), restarts a failed process after RestartSec when Restart= says so, honours
StartLimitIntervalSec/StartLimitBurst, and stops the process with SIGTERM (SIGKILL after 15 s).

Environment:
  NERIN_SYSTEMD_UNIT_DIR  the unit directory (the same knob the gateway reads)
  STUB_SYSTEMD_STATE      the stub's own directory: journal.jsonl, units/, loaded/, service logs
  STUB_MAX_SECONDS        a supervisor stops its service and ends after this long (300)

Use: put an executable "systemctl" that runs this file first on PATH (see make_stub_bin).
Verbs: show, is-active, daemon-reload, start, stop, enable, disable, reset-failed. Options
--no-block, --now, --value, -p/--property, --no-ask-password, --quiet are understood.
The stub shares no code with the gateway: unit parsing follows systemd.service(5)/systemd.syntax(7).
"""

import glob
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

UNIT_DIR = os.environ.get("NERIN_SYSTEMD_UNIT_DIR", "")
STATE = os.environ.get("STUB_SYSTEMD_STATE", "")
MAX_SECONDS = float(os.environ.get("STUB_MAX_SECONDS", "300"))
CLEAN_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)


def make_stub_bin(bin_dir):
    """Writes bin_dir/systemctl running this stub; returns bin_dir."""
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "systemctl")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/python3 %s \"$@\"\n" % os.path.abspath(__file__))
    os.chmod(path, 0o755)
    return bin_dir


def read_journal(state_dir):
    """Every record of the journal, in order."""
    path = os.path.join(state_dir, "journal.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f if l.strip()]


def calls(state_dir):
    """The argument vectors systemctl was called with."""
    return [r["argv"] for r in read_journal(state_dir) if r["event"] == "call"]


# ---- unit files ------------------------------------------------------------------------

def _unit_sources(name):
    main = os.path.join(UNIT_DIR, name)
    if not os.path.isfile(main):
        return None
    return [main] + sorted(glob.glob(os.path.join(UNIT_DIR, name + ".d", "*.conf")))


def _specifiers(value, name, path):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "%" and i + 1 < len(value):
            n = value[i + 1]
            i += 2
            if n == "%":
                out.append("%")
            elif n == "n":
                out.append(name)
            elif n == "N":
                out.append(name.rsplit(".", 1)[0])
            else:
                raise ValueError("%s: unsupported specifier %%%s" % (path, n))
            continue
        out.append(c)
        i += 1
    return "".join(out)


def _words(line):
    """systemd's extract_first_word with unquoting and C escapes."""
    words, i, n = [], 0, len(line)
    while True:
        while i < n and line[i] in " \t":
            i += 1
        if i >= n:
            return words
        w, quote = [], None
        while i < n:
            c = line[i]
            if quote is None and c in " \t":
                break
            if quote is None and c in "\"'":
                quote = c
            elif quote is not None and c == quote:
                quote = None
            elif c == "\\" and i + 1 < n:
                i += 1
                e = line[i]
                w.append({"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f",
                          "v": "\v", "s": " "}.get(e, e))
            else:
                w.append(c)
            i += 1
        if quote is not None:
            raise ValueError("unbalanced quotes: %r" % line)
        words.append("".join(w))


def _expand_env(word, env):
    out, i = [], 0
    while i < len(word):
        if word[i] == "$":
            if word[i + 1:i + 2] == "$":
                out.append("$")
                i += 2
                continue
            if word[i + 1:i + 2] == "{":
                j = word.index("}", i)
                out.append(env.get(word[i + 2:j], ""))
                i = j + 1
                continue
            j = i + 1
            while j < len(word) and (word[j].isalnum() or word[j] == "_"):
                j += 1
            if j > i + 1:
                out.append(env.get(word[i + 1:j], ""))
                i = j
                continue
        out.append(word[i])
        i += 1
    return "".join(out)


def parse_exec(value, env=None):
    """The argv systemd runs for one ExecStart= value (specifiers already resolved)."""
    words = _words(value)
    if not words:
        raise ValueError("empty command line")
    path = words[0].lstrip("@-:+!")
    if not path.startswith("/"):
        raise ValueError("executable path is not absolute: %r" % path)
    if any(ord(c) < 32 or c in "\"'\\" for c in path):
        raise ValueError("executable name contains special characters: %r" % path)
    return [path] + [_expand_env(w, env or {}) for w in words[1:]]


def load_unit(name):
    """The settings of a unit as systemd would load it, or None when it has no file."""
    sources = _unit_sources(name)
    if sources is None:
        return None
    settings = {}
    raw = []
    for path in sources:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        raw.append(text)
        section = None
        for lineno, line in enumerate(text.split("\n"), 1):
            s = line.strip()
            if not s or s[0] in "#;":
                continue
            if s.startswith("[") and s.endswith("]"):
                section = s[1:-1]
                continue
            if "=" not in s or section is None:
                raise ValueError("%s:%d: not a setting: %r" % (path, lineno, line))
            key, value = s.split("=", 1)
            key, value = key.strip(), value.strip()
            full = section + "." + key
            if full == "Service.WorkingDirectory":
                value = _specifiers(value, name, path)
            if full == "Service.ExecStart":
                lst = settings.setdefault(full, [])
                if value == "":
                    lst.clear()
                else:
                    lst.append(parse_exec(_specifiers(value, name, path)))
                continue
            settings[full] = value
    return {"name": name, "settings": settings, "source": "\n\x00\n".join(raw),
            "sources": sources}


# ---- state -----------------------------------------------------------------------------

def _path(*parts):
    return os.path.join(STATE, *parts)


def journal(event, **fields):
    rec = {"t": time.time(), "event": event, "pid": os.getpid()}
    rec.update(fields)
    with open(_path("journal.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(rec, ensure_ascii=False) + "\n")


def _write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp.%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    os.replace(tmp, path)


def _read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def unit_state(name):
    return _read_json(_path("units", name + ".json"), {"active": "inactive", "sub": "dead"})


def set_state(name, **fields):
    st = unit_state(name)
    st.update(fields)
    _write_json(_path("units", name + ".json"), st)
    journal("state", unit=name, active=st["active"], sub=st["sub"])


def loaded(name):
    """The configuration systemd holds for a unit: the snapshot of the last daemon-reload, or
    the file read on demand when the unit was never loaded."""
    snap = _read_json(_path("loaded", name + ".json"), None)
    if snap is not None:
        return snap
    return load_unit(name)


def alive(pid):
    if not isinstance(pid, int) or pid <= 0:  # never os.kill(0 or -1, ...): that is a group
        return False
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# ---- verbs -----------------------------------------------------------------------------

def daemon_reload():
    os.makedirs(_path("loaded"), exist_ok=True)
    present = set()
    for path in glob.glob(os.path.join(UNIT_DIR, "*.service")) + glob.glob(os.path.join(UNIT_DIR, "*.timer")):
        name = os.path.basename(path)
        present.add(name)
        try:
            _write_json(_path("loaded", name + ".json"), load_unit(name))
        except ValueError as e:
            print("Failed to load %s: %s" % (name, e), file=sys.stderr)
            journal("load-error", unit=name, error=str(e))
    for path in glob.glob(_path("loaded", "*.json")):
        name = os.path.basename(path)[:-5]
        if name not in present:
            os.unlink(path)
    return 0


def load_state(name):
    if loaded(name) is not None:
        return "loaded"
    return "not-found"


def show(units, props, value_only):
    props = props or ["LoadState", "ActiveState", "SubState"]
    for name in units:
        st = unit_state(name)
        conf = loaded(name)
        fresh = load_unit(name) if _unit_sources(name) else None
        vals = {
            "Id": name,
            "LoadState": load_state(name),
            "ActiveState": st["active"],
            "SubState": st["sub"],
            "MainPID": str(st.get("main_pid") or 0),
            "UnitFileState": "enabled" if name in _read_json(_path("enabled.json"), []) else "disabled",
            "NeedDaemonReload": "yes" if (conf and fresh and conf["source"] != fresh["source"]) else "no",
        }
        for p in props:
            v = vals.get(p, "")
            print(v if value_only else "%s=%s" % (p, v))
    return 0


def start(name, block=True):
    conf = loaded(name)
    if conf is None:
        print("Failed to start %s: Unit %s not found." % (name, name), file=sys.stderr)
        return 5
    fresh = load_unit(name) if _unit_sources(name) else None
    if fresh is not None and fresh["source"] != conf["source"]:
        print("Warning: The unit file, source configuration file or drop-ins of %s changed on disk. "
              "Run 'systemctl daemon-reload' to reload units." % name, file=sys.stderr)
        journal("stale-config", unit=name)
    if name.endswith(".timer"):
        set_state(name, active="active", sub="waiting")
        return 0
    st = unit_state(name)
    if st["active"] in ("active", "activating") and alive(st.get("supervisor_pid")):
        return 0
    sup = subprocess.Popen([sys.executable, os.path.abspath(__file__), "__supervise", name],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
    if not block:
        return 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        st = unit_state(name)
        if st.get("supervisor_pid") == sup.pid:
            if st["active"] == "active":
                return 0
            if st["active"] in ("failed", "inactive") or st["sub"] == "auto-restart":
                print("Job for %s failed because the control process exited with error code.\n"
                      "See \"systemctl status %s\" and \"journalctl -xeu %s\" for details."
                      % (name, name, name), file=sys.stderr)
                return 1
        time.sleep(0.05)
    print("Job for %s failed because a timeout was exceeded." % name, file=sys.stderr)
    return 1


def stop(name, block=True):
    if loaded(name) is None and not os.path.exists(_path("units", name + ".json")):
        print("Failed to stop %s: Unit %s not loaded." % (name, name), file=sys.stderr)
        return 5
    if name.endswith(".timer"):
        set_state(name, active="inactive", sub="dead")
        return 0
    st = unit_state(name)
    sup = st.get("supervisor_pid")
    if not alive(sup):
        if st["active"] not in ("inactive", "failed"):
            set_state(name, active="inactive", sub="dead", main_pid=0)
        return 0
    os.kill(sup, signal.SIGTERM)
    if not block:
        return 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and alive(sup):
        time.sleep(0.05)
    return 0 if not alive(sup) else 1


def enable(name, now):
    if _unit_sources(name) is None:
        print("Failed to enable unit: Unit file %s does not exist." % name, file=sys.stderr)
        return 1
    enabled = _read_json(_path("enabled.json"), [])
    if name not in enabled:
        enabled.append(name)
    _write_json(_path("enabled.json"), enabled)
    return start(name) if now else 0


def disable(name, now):
    if _unit_sources(name) is None:
        print("Failed to disable unit: Unit file %s does not exist." % name, file=sys.stderr)
        return 1
    enabled = [u for u in _read_json(_path("enabled.json"), []) if u != name]
    _write_json(_path("enabled.json"), enabled)
    return stop(name) if now else 0


def reset_failed(name):
    st = unit_state(name)
    if loaded(name) is None and st["active"] != "failed":
        print("Failed to reset failed state of unit %s: Unit %s not loaded." % (name, name),
              file=sys.stderr)
        return 1
    if st["active"] == "failed":
        set_state(name, active="inactive", sub="dead")
    return 0


# ---- the supervisor --------------------------------------------------------------------

class Supervisor:
    def __init__(self, name):
        self.name = name
        self.stop_requested = False
        signal.signal(signal.SIGTERM, self._on_term)

    def _on_term(self, *_):
        self.stop_requested = True

    def state(self, active, sub, **more):
        set_state(self.name, active=active, sub=sub, supervisor_pid=os.getpid(), **more)

    def _sleep(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.stop_requested:
            time.sleep(0.05)

    def run(self):
        conf = loaded(self.name)
        s = conf["settings"]
        argvs = s.get("Service.ExecStart") or []
        if not argvs:
            self.state("failed", "failed", result="no-exec")
            return
        argv = argvs[0]
        cwd = s.get("Service.WorkingDirectory") or "/"
        notify = s.get("Service.Type", "simple") == "notify"
        restart = s.get("Service.Restart", "no")
        restart_sec = float(s.get("Service.RestartSec", "0.1").rstrip("s"))
        interval = float(s.get("Unit.StartLimitIntervalSec", "10").rstrip("s"))
        burst = int(s.get("Unit.StartLimitBurst", "5"))
        end_of_life = time.monotonic() + MAX_SECONDS
        starts = []
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        addr = "nerin-stub-notify-%d" % os.getpid()
        sock.bind("\0" + addr)
        log = open(_path("service-%s.log" % self.name), "ab")
        while True:
            now = time.monotonic()
            starts = [t for t in starts if interval <= 0 or now - t < interval]
            if interval > 0 and burst > 0 and len(starts) >= burst:
                journal("start-limit-hit", unit=self.name)
                self.state("failed", "failed", main_pid=0, result="start-limit-hit")
                return
            starts.append(now)
            self.state("activating", "start", main_pid=0)
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith("STUB_") and k != "NERIN_SYSTEMD_UNIT_DIR"}
            env["INVOCATION_ID"] = "%032x" % int(time.time() * 1e6)
            if notify:
                env["NOTIFY_SOCKET"] = "@" + addr
            try:
                child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, start_new_session=True)
            except OSError as e:
                journal("spawn-failed", unit=self.name, argv=argv, error=str(e))
                code = 203
                child = None
            if child is not None:
                journal("spawn", unit=self.name, argv=argv, cwd=cwd, main_pid=child.pid)
                if not notify:
                    self.state("active", "running", main_pid=child.pid)
                else:
                    self.state("activating", "start", main_pid=child.pid)
                killed_at = None
                while child.poll() is None:
                    r, _, _ = select.select([sock], [], [], 0.05)
                    if r:
                        msg = sock.recv(4096).decode("utf-8", "replace")
                        journal("notify", unit=self.name, message=msg)
                        if "READY=1" in msg.split("\n"):
                            self.state("active", "running", main_pid=child.pid)
                        if "STOPPING=1" in msg.split("\n"):
                            self.state("deactivating", "stop-sigterm", main_pid=child.pid)
                    if time.monotonic() > end_of_life:
                        self.stop_requested = True
                    if self.stop_requested and killed_at is None:
                        self.state("deactivating", "stop-sigterm", main_pid=child.pid)
                        child.send_signal(signal.SIGTERM)
                        killed_at = time.monotonic()
                    if killed_at is not None and time.monotonic() - killed_at > 15:
                        child.kill()
                code = child.returncode
                journal("exit", unit=self.name, main_pid=child.pid, code=code)
            if self.stop_requested:
                self.state("inactive", "dead", main_pid=0)
                return
            clean = code == 0 or (code < 0 and -code in CLEAN_SIGNALS)
            again = restart == "always" or (restart == "on-failure" and not clean)
            if not again:
                if clean:
                    self.state("inactive", "dead", main_pid=0)
                else:
                    self.state("failed", "failed", main_pid=0, result="exit-code")
                return
            self.state("activating", "auto-restart", main_pid=0)
            journal("restart-scheduled", unit=self.name, after=restart_sec)
            self._sleep(restart_sec)
            if self.stop_requested or time.monotonic() > end_of_life:
                self.state("inactive", "dead", main_pid=0)
                return


# ---- command line ----------------------------------------------------------------------

def main(argv):
    if not UNIT_DIR or not STATE:
        print("systemctl stub: NERIN_SYSTEMD_UNIT_DIR and STUB_SYSTEMD_STATE must be set",
              file=sys.stderr)
        return 1
    os.makedirs(STATE, exist_ok=True)
    if argv[:1] == ["__supervise"]:
        Supervisor(argv[1]).run()
        return 0
    journal("call", argv=argv)
    opts, words, props = set(), [], []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-p", "--property"):
            props += argv[i + 1].split(",")
            i += 2
            continue
        if a.startswith("--property="):
            props += a.split("=", 1)[1].split(",")
        elif a.startswith("-"):
            opts.add(a)
        else:
            words.append(a)
        i += 1
    if not words:
        print("systemctl stub: no verb", file=sys.stderr)
        return 1
    verb, units = words[0], words[1:]
    block = "--no-block" not in opts
    now = "--now" in opts
    if verb == "daemon-reload":
        return daemon_reload()
    if verb == "show":
        return show(units, props, "--value" in opts)
    if verb == "is-active":
        st = unit_state(units[0])["active"]
        if "--quiet" not in opts:
            print(st)
        return 0 if st == "active" else 3
    handlers = {"start": lambda u: start(u, block), "stop": lambda u: stop(u, block),
                "enable": lambda u: enable(u, now), "disable": lambda u: disable(u, now),
                "reset-failed": reset_failed}
    if verb not in handlers:
        print("Unknown command verb %s." % verb, file=sys.stderr)
        return 1
    rc = 0
    for u in units:
        rc = rc or handlers[verb](u)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
