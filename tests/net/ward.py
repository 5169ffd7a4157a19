"""The fake ward: a private LAN made of network namespaces, for box and LAN tests.

    with Ward() as ward:
        gw = ward.add("gw")          # a namespace with eth0 on the ward LAN
        box = ward.add("box1")
        tester = ward.add("tester")
        ward.run(tester, ["curl", "-s", "http://%s:8088/probe" % box.ip], timeout=10)
        proc = ward.popen(gw, [binary, "-config", path])

Everything lives inside namespaces created here: a hub namespace holds the bridge "ward", every
other namespace is joined to it by a veth pair created inside the hub, and the addresses come
from one private /24 that exists only on that bridge. Nothing is added to the host's own network
stack, and nothing can leave the namespaces (there is no route out).

Names carry a per-run prefix "nward-<pid>-<hex>-", so two runs at once never collide; a run that
was killed leaves names whose pid is dead, and the next Ward removes them before it starts.
Teardown (leaving the with-block for any reason, SIGTERM, interpreter exit) ends every process
started here and every process still inside the namespaces, then deletes the namespaces (their
veths go with them) and the run's temporary directory.

Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), iproute2's `ip`, and Python's standard library.
"""

import atexit
import errno
import ipaddress
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

PREFIX = "nward"
BRIDGE = "ward"
IP = shutil.which("ip") or "/usr/sbin/ip"
_NAME_RE = re.compile(r"^%s-(\d+)-([0-9a-f]{6})-(.+)$" % PREFIX)
_TMP_RE = re.compile(r"^%s-(\d+)-([0-9a-f]{6})-tmp" % PREFIX)
_ROLE_RE = re.compile(r"^[a-z][a-z0-9_]{0,15}$")


class WardError(RuntimeError):
    pass


def _ip(*args, timeout=10, check=True):
    r = subprocess.run([IP] + list(args), capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise WardError("ip %s: %s" % (" ".join(args), (r.stderr or r.stdout).strip()))
    return r


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except OSError as e:
        return e.errno == errno.EPERM
    return True


def list_namespaces():
    """Names of all network namespaces that `ip netns` knows."""
    r = _ip("netns", "list", check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def _ns_pids(ns):
    r = _ip("netns", "pids", ns, check=False)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _kill_ns_processes(ns, grace=3.0):
    """TERM, then KILL, every process inside ns; bounded by grace seconds."""
    pids = _ns_pids(ns)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            time.sleep(0.05)
            pids = [p for p in _ns_pids(ns)]
        if not pids:
            return


def _delete_ns(ns):
    _kill_ns_processes(ns)
    _ip("netns", "del", ns, check=False)


def remove_leftovers():
    """Removes namespaces and temporary directories of runs whose process is gone."""
    removed = []
    for ns in list_namespaces():
        m = _NAME_RE.match(ns)
        if m and not _pid_alive(int(m.group(1))):
            _delete_ns(ns)
            removed.append(ns)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = _TMP_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            removed.append(name)
    return removed


def namespaces_available():
    """(True, "") when this process can build a ward, else (False, reason)."""
    if os.geteuid() != 0:
        return False, "the fake ward needs root for network namespaces (CI runs as root)"
    if not os.path.exists(IP):
        return False, "iproute2's ip is not installed"
    probe = "%s-%d-%06x-probe" % (PREFIX, os.getpid(), random.getrandbits(24))
    try:
        _ip("netns", "add", probe)
        _ip("-n", probe, "link", "add", "b0", "type", "bridge")
    except (WardError, OSError, subprocess.TimeoutExpired) as e:
        return False, "network namespaces are not available here: %s" % e
    finally:
        _ip("netns", "del", probe, check=False)
    return True, ""


class Node:
    """One namespace on the ward LAN: name (role), ns (namespace name), ip, prefix, iface."""

    def __init__(self, name, ns, ip, prefixlen, iface="eth0"):
        self.name = name
        self.ns = ns
        self.ip = ip
        self.prefixlen = prefixlen
        self.iface = iface

    @property
    def cidr(self):
        return "%s/%d" % (self.ip, self.prefixlen)

    def __repr__(self):
        return "Node(%s, %s, %s)" % (self.name, self.ns, self.ip)


class Ward:
    """A private LAN of namespaces; use as a context manager (or start()/close())."""

    def __init__(self, subnet=None, keep_tmp=False):
        self.run_id = "%06x" % random.getrandbits(24)
        self.prefix = "%s-%d-%s" % (PREFIX, os.getpid(), self.run_id)
        if subnet is None:
            # The /24 exists only on this run's bridge; choosing it per run keeps logs of two
            # runs apart, collisions would be harmless since the hubs never meet.
            subnet = "10.77.%d.0/24" % random.randrange(1, 255)
        self.net = ipaddress.ip_network(subnet)
        self.hub = self.prefix + "-hub"
        self.nodes = {}
        self.tmp = None
        self.keep_tmp = keep_tmp
        self._procs = []
        self._mu = threading.Lock()
        self._started = False
        self._closed = False
        self._old_sigterm = None
        self._next_host = 10

    # ---- lifecycle ----

    def start(self):
        remove_leftovers()
        self.tmp = tempfile.mkdtemp(prefix=self.prefix + "-tmp")
        self._started = True
        atexit.register(self.close)
        try:
            _ip("netns", "add", self.hub)
            _ip("-n", self.hub, "link", "set", "lo", "up")
            _ip("-n", self.hub, "link", "add", BRIDGE, "type", "bridge")
            _ip("-n", self.hub, "link", "set", BRIDGE, "up")
        except BaseException:
            self.close()
            raise
        return self

    def __enter__(self):
        self.start()
        if threading.current_thread() is threading.main_thread():
            self._old_sigterm = signal.getsignal(signal.SIGTERM)
            signal.signal(signal.SIGTERM, self._on_sigterm)
        return self

    def __exit__(self, *exc):
        if self._old_sigterm is not None:
            signal.signal(signal.SIGTERM, self._old_sigterm)
            self._old_sigterm = None
        self.close()

    def _on_sigterm(self, signum, frame):
        # Unwind through the with-block so that teardown runs, then die as asked.
        raise SystemExit(128 + signum)

    def close(self):
        """Ends every process and deletes every namespace of this run. Safe to call twice."""
        with self._mu:
            if self._closed or not self._started:
                return
            self._closed = True
            procs = list(self._procs)
        for p in procs:
            _stop_process(p)
        for node in list(self.nodes.values()):
            _delete_ns(node.ns)
        _delete_ns(self.hub)
        # A namespace whose deletion raced with a process start is caught here.
        for ns in list_namespaces():
            if ns.startswith(self.prefix + "-"):
                _delete_ns(ns)
        if self.tmp and not self.keep_tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        try:
            atexit.unregister(self.close)
        except Exception:
            pass

    # ---- building the LAN ----

    @property
    def broadcast(self):
        return str(self.net.broadcast_address)

    def add(self, name):
        """Adds namespace `name` (a short role name: gw, box1, tester) joined to the bridge."""
        if not _ROLE_RE.match(name):
            raise WardError("ward node names are short lower-case words: %r" % name)
        if name in self.nodes:
            raise WardError("ward node %s exists" % name)
        host = self._next_host
        if host >= self.net.num_addresses - 1:
            raise WardError("ward /24 is full")
        self._next_host += 1
        ns = "%s-%s" % (self.prefix, name)
        ip = str(self.net.network_address + host)
        hub_if = "p%d" % host
        _ip("netns", "add", ns)
        node = Node(name, ns, ip, self.net.prefixlen)
        self.nodes[name] = node
        _ip("-n", ns, "link", "set", "lo", "up")
        # Both ends are created inside namespaces: the host's stack never sees them.
        _ip("-n", self.hub, "link", "add", hub_if, "type", "veth", "peer", "name", "eth0",
            "netns", ns)
        _ip("-n", self.hub, "link", "set", hub_if, "master", BRIDGE, "up")
        _ip("-n", ns, "addr", "add", node.cidr, "brd", self.broadcast, "dev", "eth0")
        _ip("-n", ns, "link", "set", "eth0", "up")
        return node

    def node(self, name):
        return self.nodes[name]

    def _ns_of(self, node):
        ns = node.ns if isinstance(node, Node) else self.nodes[node].ns
        return ns

    # ---- running things inside ----

    def argv(self, node, argv):
        """The command line that runs argv inside node's namespace."""
        return [IP, "netns", "exec", self._ns_of(node)] + [str(a) for a in argv]

    def run(self, node, argv, timeout=30, check=False, **kwargs):
        """Runs argv inside node to completion (bounded by timeout); CompletedProcess."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(self.argv(node, argv), timeout=timeout, check=check, **kwargs)

    def popen(self, node, argv, **kwargs):
        """Starts argv inside node in a session of its own; it is ended at teardown."""
        kwargs.setdefault("start_new_session", True)
        with self._mu:
            if self._closed:
                raise WardError("ward is closed")
            p = subprocess.Popen(self.argv(node, argv), **kwargs)
            self._procs.append(p)
        return p

    def stop(self, proc, grace=5.0):
        """Ends one process started by popen: TERM to its session, KILL after grace."""
        _stop_process(proc, grace)


def _stop_process(p, grace=5.0):
    if p.poll() is None:
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(p.pid, sig)
            except OSError:
                try:
                    p.send_signal(sig)
                except OSError:
                    pass
            try:
                p.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
    else:
        # The leader is gone; members of its group may still be running.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
    for f in (p.stdin, p.stdout, p.stderr):
        if f:
            try:
                f.close()
            except OSError:
                pass
