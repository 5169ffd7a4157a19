"""Service control of the real binary on a machine where systemd does not run: install, start,
stop and remove against a stub systemctl (tests/fakes/systemctl_stub.py) first on PATH, with
the unit directory in the test's own folder (NERIN_SYSTEMD_UNIT_DIR). Every unit written is
checked with the real systemd-analyze verify, which also shows how systemd reads the command
line and the working directory. The watchdog script runs with /bin/sh against the stub.

install ends leftover gateway processes, so every command runs inside a PID namespace the
test creates (its /proc shows only the test's processes): it can never reach a gateway of
anyone else on the machine. Tearing the namespace down ends everything started in it."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import free_port

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
import systemctl_stub as stub  # noqa: E402

SERVICE = "nerin-gateway.service"
TIMER = "nerin-gateway-watchdog.timer"
WD_SERVICE = "nerin-gateway-watchdog.service"
SCRIPT = "nerin-gateway-watchdog.sh"
INSTALLED_WD = "✓ 看门狗计划任务 nerin-gateway-watchdog 已注册(每 5 分钟,root)\n"
NOT_INSTALLED = "✗ 服务 nerin-gateway 未安装? systemd 找不到 nerin-gateway.service(LoadState=not-found)\n"
QUERY = ["show", "--property=LoadState,ActiveState,SubState", SERVICE]
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "

# The namespace's init: reaps orphans and ends by itself.
REAPER = """
import os, time
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        pid = 0
    if pid == 0:
        time.sleep(0.1)
"""


class PidNamespace:
    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/usr/bin/python3", "-c", REAPER],
            stdin=subprocess.DEVNULL)
        self.init = None
        deadline = time.monotonic() + 5
        path = "/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)
        while time.monotonic() < deadline and self.init is None:
            try:
                kids = open(path).read().split()
            except OSError:
                kids = []
            if kids:
                self.init = int(kids[0])
            elif self.holder.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.init is None:
            self.close()
            pytest.skip("cannot create a PID namespace here (needs root and unshare)")
        self.ns = os.readlink("/proc/%d/ns/pid" % self.init)

    def argv(self, argv, cwd):
        return ["nsenter", "-t", str(self.init), "-p", "-m", "--wd=%s" % cwd, "--"] + [str(a) for a in argv]

    def run(self, argv, env, cwd, timeout=90):
        return subprocess.run(self.argv(argv, cwd), capture_output=True, text=True, env=env,
                              timeout=timeout)

    def popen(self, argv, env, cwd, **kw):
        return subprocess.Popen(self.argv(argv, cwd), env=env, **kw)

    def pids(self, comm=None, exe=None):
        """(host pid, namespace pid) of the namespace's processes with that comm or exe."""
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/pid" % d) != self.ns:
                    continue
                if exe is not None and os.readlink("/proc/%s/exe" % d) != exe:
                    continue
                status = open("/proc/%s/status" % d).read()
            except OSError:
                continue
            if comm is not None and not re.search(r"^Name:\t%s$" % re.escape(comm), status, re.M):
                continue
            ns_pid = re.search(r"^NSpid:\t(.*)$", status, re.M).group(1).split()[-1]
            if ns_pid != "1":  # the namespace's own init
                out.append((int(d), int(ns_pid)))
        return out

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out after %.0fs waiting for %s" % (timeout, what))


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def dump_argv(line):
    """The words of a "Command Line:" of systemd's dump: bare words, or double-quoted words
    in which a backslash escapes the next character (as in a shell)."""
    words, i = [], 0
    while i < len(line):
        if line[i] == " ":
            i += 1
            continue
        w, quoted = [], False
        while i < len(line) and (quoted or line[i] != " "):
            c = line[i]
            if c == '"':
                quoted = not quoted
            elif c == "\\" and i + 1 < len(line):
                i += 1
                w.append(line[i])
            else:
                w.append(c)
            i += 1
        words.append("".join(w))
    return words


def verify(unit_path):
    """systemd-analyze verify: no complaint, and the loaded unit's dump (key: value lines)."""
    r = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    ours = [l for l in r.stderr.splitlines() if "nerin" in l or os.path.dirname(unit_path) in l]
    assert ours == [], r.stderr
    env = dict(os.environ, SYSTEMD_LOG_LEVEL="debug")
    d = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True,
                       timeout=120, env=env)
    name = os.path.basename(unit_path)
    dump, inside = {}, False
    for line in (d.stdout + d.stderr).splitlines():
        s = line.strip()
        if s.startswith("-> Unit "):
            inside = s == "-> Unit %s:" % name
            continue
        if inside and ": " in s:
            k, v = s.split(": ", 1)
            dump.setdefault(k, v)
    assert dump, d.stdout + d.stderr
    return dump


class Rig:
    """A program folder, a configuration folder, a unit folder and the stub, in tmp_path."""

    def __init__(self, tmp_path, nerin_bin, ns, prog="opt/nerin", cfgdir="var/nerin", queue_dir="queue"):
        self.ns = ns
        self.root = str(tmp_path)
        self.prog_dir = os.path.join(self.root, prog)
        self.exe = os.path.join(self.prog_dir, "nerin-gateway")
        self.cfg_dir = os.path.join(self.root, cfgdir)
        self.cfg = os.path.join(self.cfg_dir, "gateway.json")
        self.unit_dir = os.path.join(self.root, "units")
        self.stub_state = os.path.join(self.root, "stub")
        self.queue_dir = queue_dir
        self.state_dir = os.path.join(self.cfg_dir, queue_dir)
        for d in (self.prog_dir, self.cfg_dir, self.unit_dir):
            os.makedirs(d, exist_ok=True)
        shutil.copy2(nerin_bin, self.exe)
        os.chmod(self.exe, 0o755)
        self.port = free_port()
        bin_dir = stub.make_stub_bin(os.path.join(self.root, "stub-bin"))
        self.env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
        self.env.update({"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                         "NERIN_SYSTEMD_UNIT_DIR": self.unit_dir, "STUB_SYSTEMD_STATE": self.stub_state,
                         "STUB_MAX_SECONDS": "120", "TZ": "UTC"})
        with open(self.cfg, "w", encoding="utf-8") as f:
            json.dump({"listen": "127.0.0.1:%d" % self.port, "queue_dir": queue_dir,
                       "discover_port": -1, "box_url_fix_off": True}, f)

    def cli(self, *args, cwd=None):
        return self.ns.run([self.exe] + list(args), self.env, cwd or self.cfg_dir)

    def systemctl(self, *args):
        return self.ns.run(["systemctl"] + list(args), self.env, self.root)

    def calls(self):
        return stub.calls(self.stub_state)

    def journal(self, event=None):
        return [r for r in stub.read_journal(self.stub_state) if event is None or r["event"] == event]

    def unit_state(self, name=SERVICE):
        try:
            with open(os.path.join(self.stub_state, "units", name + ".json")) as f:
                return json.load(f)
        except OSError:
            return {"active": "inactive", "sub": "dead"}

    def unit_path(self, name):
        return os.path.join(self.unit_dir, name)

    def dropin(self):
        return open(os.path.join(self.unit_dir, SERVICE + ".d", "exec.conf"), encoding="utf-8").read()

    def install(self):
        r = self.cli("install", "-c", self.cfg)
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for(lambda: listening(self.port), 15, "the service to listen")
        return r

    def files(self, top):
        out = set()
        for dirpath, _, names in os.walk(top):
            out.update(os.path.join(dirpath, n) for n in names)
        return out


@pytest.fixture
def pidns():
    ns = PidNamespace()
    yield ns
    ns.close()


@pytest.fixture
def rig(tmp_path, nerin_bin, pidns):
    return Rig(tmp_path, nerin_bin, pidns)


def installed_lines(rig):
    return "✓ 服务 nerin-gateway 已安装并启动(配置 %s)\n%s" % (rig.cfg, INSTALLED_WD)


class TestLifecycle:
    def test_install_stop_start_remove(self, rig):
        # A relative -c: the service is registered with the absolute path.
        r = rig.cli("install", "-c", "gateway.json")
        assert (r.returncode, r.stdout, r.stderr) == (0, installed_lines(rig), "")
        wait_for(lambda: listening(rig.port), 15, "the service to listen")

        # What systemd itself makes of the units.
        dump = verify(rig.unit_path(SERVICE))
        assert dump_argv(dump["Command Line"]) == [rig.exe, "-c", rig.cfg]
        assert dump["WorkingDirectory"] == rig.cfg_dir
        assert dump["Type"] == "notify" and dump["Restart"] == "on-failure"
        assert dump["RestartSec"] == "3s"
        wd = verify(rig.unit_path(WD_SERVICE))
        assert dump_argv(wd["Command Line"]) == ["/bin/sh", os.path.join(rig.prog_dir, SCRIPT)]
        verify(rig.unit_path(TIMER))
        assert "ExecStart=\nExecStart=%s -c %s\n" % (rig.exe, rig.cfg) in rig.dropin()

        spawn = rig.journal("spawn")
        assert [(s["argv"], s["cwd"]) for s in spawn] == [([rig.exe, "-c", rig.cfg], rig.cfg_dir)]
        assert rig.unit_state()["active"] == "active"
        assert rig.unit_state(TIMER)["active"] == "active"
        calls = rig.calls()
        assert calls[0] == QUERY
        order = [calls.index(c) for c in (["daemon-reload"], ["enable", SERVICE], ["start", SERVICE],
                                          ["enable", "--now", TIMER])]
        assert order == sorted(order), calls

        script = os.path.join(rig.prog_dir, SCRIPT)
        st = os.stat(script)
        assert (st.st_uid, st.st_mode & 0o777) == (0, 0o644)
        with open(os.path.join(rig.state_dir, "current-exe.txt")) as f:
            assert f.read() == rig.exe + "\n"

        n = len(rig.calls())
        r = rig.cli("stop")
        assert (r.returncode, r.stdout, r.stderr) == (0, "✓ 已向服务 nerin-gateway 发送停止指令\n", "")
        assert rig.calls()[n:] == [QUERY, ["stop", "--no-block", SERVICE]]
        wait_for(lambda: rig.unit_state()["active"] == "inactive", 20, "the service to stop")
        assert not listening(rig.port)
        assert rig.journal("restart-scheduled") == []  # a stop is not a failure

        r = rig.cli("start")
        assert (r.returncode, r.stdout, r.stderr) == (0, "✓ 服务 nerin-gateway 已启动\n", "")
        assert listening(rig.port)  # start returns once the gateway reported ready

        kept = rig.files(rig.cfg_dir)
        assert os.path.join(rig.state_dir, "current-exe.txt") in kept
        r = rig.cli("remove")
        assert (r.returncode, r.stdout, r.stderr) == (0, "✓ 服务 nerin-gateway 已卸载\n", "")
        assert not listening(rig.port)
        assert os.listdir(rig.unit_dir) == []
        assert not os.path.exists(script)
        assert kept <= rig.files(rig.cfg_dir)  # queue, logs and state stay on disk
        assert rig.unit_state(TIMER)["active"] == "inactive"

        for cmd in ("remove", "start", "stop"):
            r = rig.cli(cmd)
            assert (r.returncode, r.stdout, r.stderr) == (1, "", NOT_INSTALLED), cmd

        # Leftovers of the watchdog go even when the service itself is already gone.
        for path in (script, rig.unit_path(TIMER), rig.unit_path(WD_SERVICE)):
            open(path, "w").close()
        r = rig.cli("remove")
        assert (r.returncode, r.stderr) == (1, NOT_INSTALLED)
        assert not os.path.exists(script) and os.listdir(rig.unit_dir) == []

    def test_install_ends_a_stray_console_gateway_and_twice_replaces_the_service(self, rig):
        stray = rig.ns.popen([rig.exe, "-c", rig.cfg], rig.env, rig.cfg_dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: listening(rig.port), 15, "the console gateway to listen")
        [(_, ns_pid)] = rig.ns.pids(exe=rig.exe)
        r = rig.cli("install", "-c", rig.cfg)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout == ("  · 结束旧网关进程 pid %d\n"
                            "✓ 已结束 1 个游离的旧网关进程(不是服务拉起的那种,systemctl stop 管不到它)\n"
                            % ns_pid) + installed_lines(rig)
        assert stray.wait(timeout=10) == 0  # SIGTERM: the console run ends cleanly
        wait_for(lambda: listening(rig.port), 15, "the service to listen")

        # The second install stops and replaces the first service; nothing stray is left.
        first = rig.journal("spawn")[-1]["main_pid"]
        n = len(rig.calls())
        r = rig.cli("install", "-c", rig.cfg)
        assert (r.returncode, r.stdout, r.stderr) == (0, installed_lines(rig), "")
        calls = rig.calls()[n:]
        assert calls.index(["stop", SERVICE]) < calls.index(["start", SERVICE]), calls
        spawns = rig.journal("spawn")
        assert len(spawns) == 2 and spawns[-1]["main_pid"] != first
        assert [e["code"] for e in rig.journal("exit")] == [0]  # stopped, not crashed
        wait_for(lambda: listening(rig.port), 15, "the new service to listen")
        assert rig.unit_state()["active"] == "active"

    def test_supervisor_restarts_a_crashed_gateway_after_three_seconds(self, rig):
        rig.install()
        pid = rig.journal("spawn")[-1]["main_pid"]
        r = rig.ns.run(["kill", "-9", str(pid)], rig.env, rig.root)
        assert r.returncode == 0, r.stderr
        wait_for(lambda: len(rig.journal("spawn")) == 2, 20, "the restart")
        exit_rec = rig.journal("exit")[-1]
        again = rig.journal("spawn")[-1]
        assert exit_rec["code"] == -9
        assert again["t"] - exit_rec["t"] >= 2.9
        assert again["argv"] == [rig.exe, "-c", rig.cfg]
        wait_for(lambda: rig.unit_state()["active"] == "active", 15, "the restarted service to be ready")
        assert listening(rig.port)


class TestPaths:
    def test_spaces_percent_dollar_and_quotes_reach_the_program_unchanged(self, tmp_path, nerin_bin, pidns):
        rig = Rig(tmp_path, nerin_bin, pidns, prog="opt/nerin 100% $PATH", cfgdir="var/cfg 50% $HOME 'q'")
        r = rig.cli("install", "-c", rig.cfg)
        assert (r.returncode, r.stdout, r.stderr) == (0, installed_lines(rig), "")
        dump = verify(rig.unit_path(SERVICE))
        # systemd shows the arguments before it replaces "$$" by "$" at start.
        assert dump_argv(dump["Command Line"]) == [rig.exe, "-c", rig.cfg.replace("$", "$$")]
        assert dump["WorkingDirectory"] == rig.cfg_dir
        wd = verify(rig.unit_path(WD_SERVICE))
        assert dump_argv(wd["Command Line"]) == ["/bin/sh", os.path.join(rig.prog_dir, SCRIPT).replace("$", "$$")]
        [spawn] = rig.journal("spawn")
        assert (spawn["argv"], spawn["cwd"]) == ([rig.exe, "-c", rig.cfg], rig.cfg_dir)
        wait_for(lambda: listening(rig.port), 15, "the service to listen")

    def test_line_feed_in_a_path_is_refused_before_anything_is_written(self, tmp_path, nerin_bin, pidns):
        rig = Rig(tmp_path, nerin_bin, pidns, cfgdir="var/a\nb")
        r = rig.cli("install", "-c", rig.cfg)
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr.startswith("✗ 创建服务失败: ") and "换行" in r.stderr, r.stderr
        assert os.listdir(rig.unit_dir) == []
        assert rig.calls() == [QUERY]

    @pytest.mark.parametrize("what,change", [
        ("prog_dir", "chown"), ("prog_dir", 0o775), ("exe", 0o757), ("exe", "chown"),
        ("state_dir", "chown"), ("state_dir", 0o777),
    ])
    def test_refuses_files_others_could_change(self, rig, what, change):
        os.makedirs(rig.state_dir, exist_ok=True)
        path = getattr(rig, what)
        if change == "chown":
            os.chown(path, 4321, 0)
            reason = "的属主不是 root(uid 4321)"
        else:
            os.chmod(path, change)
            reason = "可被组或其他用户写入(权限 %04o)" % change
        r = rig.cli("install", "-c", rig.cfg)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == "✗ 拒绝安装: %s %s,以 root 运行的服务和看门狗不能信任它\n" % (path, reason)
        assert os.listdir(rig.unit_dir) == [] and rig.calls() == [QUERY]

    def test_busy_port_is_a_warning_naming_its_holder(self, rig):
        holder = rig.ns.popen(["/usr/bin/python3", "-c",
                               "import socket,time\ns=socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('127.0.0.1', %d))\ns.listen()\ntime.sleep(60)" % rig.port],
                              rig.env, rig.root)
        wait_for(lambda: listening(rig.port), 10, "the other program to listen")
        [(_, ns_pid)] = rig.ns.pids(comm="python3")
        t0 = time.monotonic()
        r = rig.cli("install", "-c", rig.cfg)
        assert time.monotonic() - t0 >= 15
        warning = "⚠ 监听端口 %d 仍被占用(python3(pid %d)),服务可能起不来\n" % (rig.port, ns_pid)
        # The gateway reports ready only once its listener is bound: the start job sees the
        # failure; the warning came first and the service stays installed.
        assert (r.returncode, r.stdout) == (1, warning)
        assert r.stderr.startswith(
            "✗ 服务已安装但启动失败: systemctl start nerin-gateway.service: 退出码 1: Job for"), r.stderr
        assert os.path.exists(rig.unit_path(SERVICE))
        wait_for(lambda: rig.journal("restart-scheduled"), 10, "the failed gateway to be restarted")
        holder.kill()


# The watchdog: each case prepares the state folder and says what the script must do.
WATCHDOG_CASES = {
    # service stopped, current exe gone, last-good present: repaired and started
    "restores": dict(current="missing", expect_start=True,
                     log=["watchdog: service down and current exe missing: {cur} - restoring binPath to last-good",
                          "watchdog: systemctl daemon-reload rc=0", "watchdog: systemctl start rc=0"]),
    # stopped by an operator, exe present: nothing
    "operator_stop": dict(current="present", expect_start=False, log=None),
    "running": dict(current="missing", running=True, expect_start=False, log=None),
    "last_good_not_roots": dict(current="missing", lg_owner=4321, expect_start=False,
                                log=["watchdog: last-good.txt is not root's own file (or others may write it) - refused"]),
    "last_good_writable": dict(current="missing", lg_mode=0o664, expect_start=False,
                               log=["watchdog: last-good.txt is not root's own file (or others may write it) - refused"]),
    "last_good_exe_gone": dict(current="missing", lg_exe_gone=True, expect_start=False,
                               log=["watchdog: service down, current exe missing, last-good exe missing too - cannot recover"]),
}


@pytest.mark.parametrize("case", sorted(WATCHDOG_CASES))
def test_watchdog_script(tmp_path, nerin_bin, pidns, case):
    c = WATCHDOG_CASES[case]
    # A state folder whose name would run a command if the script quoted it badly.
    rig = Rig(tmp_path, nerin_bin, pidns, queue_dir="q'$(touch PWNED)\"`touch PWNED2`")
    rig.install()
    if not c.get("running"):
        assert rig.systemctl("stop", SERVICE).returncode == 0
        wait_for(lambda: rig.unit_state()["active"] == "inactive", 20, "the service to stop")
    state = rig.state_dir
    lg_exe = os.path.join(rig.prog_dir, "nerin-gateway-v0.4.144")
    if not c.get("lg_exe_gone"):
        shutil.copy2(rig.exe, lg_exe)
    cur = rig.exe if c["current"] == "present" else os.path.join(rig.prog_dir, "nerin-gateway-v9.9.9")
    lg_line = "%s -c %s" % (lg_exe, rig.cfg)
    for name, text in (("current-exe.txt", cur), ("last-good.txt", lg_line), ("last-good-exe.txt", lg_exe)):
        with open(os.path.join(state, name), "w") as f:
            f.write(text + "\n")
    if "lg_owner" in c:
        os.chown(os.path.join(state, "last-good.txt"), c["lg_owner"], 0)
    if "lg_mode" in c:
        os.chmod(os.path.join(state, "last-good.txt"), c["lg_mode"])
    dropin_before = rig.dropin()
    spawns_before = len(rig.journal("spawn"))
    n = len(rig.calls())

    r = rig.ns.run(["/bin/sh", os.path.join(rig.prog_dir, SCRIPT)], rig.env, rig.cfg_dir)
    assert r.returncode == 0, r.stderr
    calls = rig.calls()[n:]
    assert calls[0] == ["show", "--property=LoadState,ActiveState", SERVICE]
    assert not os.path.exists(os.path.join(state, "nerin-gateway-wd.tmp"))
    for root in (rig.cfg_dir, state, rig.root):
        assert not os.path.exists(os.path.join(root, "PWNED")) and not os.path.exists(os.path.join(root, "PWNED2"))

    log_path = os.path.join(state, "nerin-gateway-update.log")
    if c["log"] is None:
        assert not os.path.exists(log_path)
    else:
        lines = open(log_path, encoding="utf-8").read().splitlines()
        want = [l.format(cur=cur) for l in c["log"]]
        assert len(lines) == len(want), lines
        for line, w in zip(lines, want):
            assert re.fullmatch(STAMP + re.escape(w), line), line

    if c["expect_start"]:
        assert calls[1:] == [["daemon-reload"], ["start", SERVICE]]
        assert rig.dropin().splitlines()[-2:] == ["ExecStart=", "ExecStart=" + lg_line]
        assert dump_argv(verify(rig.unit_path(SERVICE))["Command Line"]) == [lg_exe, "-c", rig.cfg]
        assert open(os.path.join(state, "current-exe.txt")).read() == lg_exe + "\n"
        assert open(os.path.join(state, "selfupdate.rollback.txt")).read() == \
            "watchdog: current exe missing, binPath restored to last-good\n"
        # The started process is the last good one: systemd was reloaded before the start.
        assert rig.journal("stale-config") == []
        assert rig.journal("spawn")[-1]["argv"] == [lg_exe, "-c", rig.cfg]
        wait_for(lambda: listening(rig.port), 15, "the restored service to listen")
    else:
        assert calls == [["show", "--property=LoadState,ActiveState", SERVICE]]
        assert rig.dropin() == dropin_before
        assert len(rig.journal("spawn")) == spawns_before
        assert not os.path.exists(os.path.join(state, "selfupdate.rollback.txt"))
        assert open(os.path.join(state, "current-exe.txt")).read() == cur + "\n"
