"""The fake ward box's SSH server (Debian's python3-asyncssh), standing in for the box's dropbear.

Password login (and keyboard-interactive, answering one "Password: " prompt) for one user.
`exec` requests run `/bin/sh -c <command>` and `shell` requests `/bin/sh -i`, both busybox,
chrooted in the box root with the box's reduced capabilities (the box supplies the command
line). A pty request gives the command a real pseudo-terminal of the requested size (echo off
when the client asks), so Ctrl-C and window changes behave as on a box; a `signal` request
(e.g. KILL on a time-out) is delivered to the command's whole process group. Every login
attempt, command and exit lands in the box journal.

Knobs, read from box.knobs at every connection (those marked * need box.ssh.restart()):
    ssh_refuse*           no listener: connections are refused
    ssh_legacy*           only diffie-hellman-group1-sha1 / ssh-rsa / aes128-cbc / hmac-sha1
    ssh_auth_delay        seconds before a password is judged
    ssh_exec_delay        seconds before a command starts
    ssh_password_refuse   every password is wrong
    ssh_kbdint            offer keyboard-interactive as well (default on)
    ssh_max_cmd_seconds   a command still running after this long is killed (600)
"""

import asyncio
import fcntl
import os
import signal
import struct
import termios
import threading
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # cryptography's notes about Blowfish, CAST5 and SEED
    import asyncssh

LEGACY_ALGS = {
    "kex_algs": ["diffie-hellman-group1-sha1"],
    "encryption_algs": ["aes128-cbc"],
    "mac_algs": ["hmac-sha1"],
    "signature_algs": ["ssh-rsa"],
}
JOURNAL_CLIP = 4000


def load_or_make_host_key(path, kind="ssh-rsa"):
    """The host key at path, made (RSA 2048 by default) when missing."""
    if os.path.exists(path):
        return asyncssh.read_private_key(path)
    key = asyncssh.generate_private_key(kind, key_size=2048) if kind == "ssh-rsa" \
        else asyncssh.generate_private_key(kind)
    key.write_private_key(path)
    key.write_public_key(path + ".pub")
    return key


class _Server(asyncssh.SSHServer):
    def __init__(self, face):
        self.face = face
        self.peer = ""

    def connection_made(self, conn):
        peer = conn.get_extra_info("peername")
        self.peer = peer[0] if peer else ""
        self.face.box.journal("ssh", "connect", peer=self.peer)

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def kbdint_auth_supported(self):
        return bool(self.face.box.knobs.get("ssh_kbdint", True))

    async def _judge(self, username, password, method):
        knobs = self.face.box.knobs
        delay = float(knobs.get("ssh_auth_delay", 0) or 0)
        if delay > 0:
            await asyncio.sleep(delay)
        ok = (username == self.face.box.ssh_user and password == self.face.box.ssh_password
              and not knobs.get("ssh_password_refuse"))
        self.face.box.journal("ssh", "login", peer=self.peer, user=username, method=method, ok=ok)
        return ok

    async def validate_password(self, username, password):
        return await self._judge(username, password, "password")

    def get_kbdint_challenge(self, username, lang, submethods):
        return "", "", "", [("Password: ", False)]

    async def validate_kbdint_response(self, username, responses):
        if len(responses) != 1:
            return False
        return await self._judge(username, responses[0], "keyboard-interactive")


def _child_setup():
    # The box process blocks some signals for its signal thread; commands must get them.
    signal.pthread_sigmask(signal.SIG_SETMASK, set())


def _set_ctty():
    _child_setup()
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _set_winsize(fd, size):
    cols, rows = (size[0] or 80), (size[1] or 24)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def _killpg(pid, sig):
    try:
        os.killpg(pid, sig)
    except OSError:
        pass


class BoxSSH:
    """The SSH face of one box. box provides: journal(src, kind, **fields), knobs (dict),
    ssh_user, ssh_password, ssh_addrs (list of addresses), ssh_port, host_key_path,
    root_argv(argv) and root_env(extra)."""

    def __init__(self, box):
        self.box = box
        self.loop = None
        self._thread = None
        self._acceptors = []
        self._ready = threading.Event()

    # ---- lifecycle (called from any thread) ----

    def start(self):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True, name="ward-ssh")
        self._thread.start()
        self._ready.wait(10)
        self.restart()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.call_soon(self._ready.set)
        self.loop.run_forever()

    def _call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def restart(self):
        """(Re)opens the listeners with the current knobs and host key."""
        self._call(self._relisten())

    def stop(self):
        if self.loop is None:
            return
        try:
            self._call(self._close(), timeout=10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(5)

    async def _close(self):
        for a in self._acceptors:
            a.close()
        self._acceptors = []

    async def _relisten(self):
        await self._close()
        knobs = self.box.knobs
        if knobs.get("ssh_refuse"):
            return
        key = asyncssh.read_private_key(self.box.host_key_path)
        opts = dict(LEGACY_ALGS) if knobs.get("ssh_legacy") else {}
        for addr in self.box.ssh_addrs:
            acceptor = await asyncssh.create_server(
                lambda: _Server(self), addr, self.box.ssh_port, server_host_keys=[key],
                process_factory=self._process, encoding=None, line_editor=False,
                allow_scp=False, sftp_factory=None, login_timeout=30, reuse_address=True,
                **opts)
            self._acceptors.append(acceptor)

    # ---- sessions ----

    async def _process(self, process):
        knobs = self.box.knobs
        cmd = process.command
        pty = process.get_terminal_type() is not None
        peer = (process.get_extra_info("peername") or ("",))[0]
        self.box.journal("ssh", "exec" if cmd is not None else "shell", peer=peer, cmd=cmd,
                         pty=pty, term=process.get_terminal_type())
        delay = float(knobs.get("ssh_exec_delay", 0) or 0)
        if delay > 0:
            await asyncio.sleep(delay)
        argv = self.box.root_argv(["/bin/sh", "-c", cmd] if cmd is not None else ["/bin/sh", "-i"])
        env = self.box.root_env({"TERM": process.get_terminal_type() or "dumb"})
        out = bytearray()
        limit = float(knobs.get("ssh_max_cmd_seconds", 600) or 600)
        try:
            if pty:
                rc = await self._run_pty(process, argv, env, out, limit)
            else:
                rc = await self._run_pipes(process, argv, env, out, limit)
        except Exception as e:  # the client went away, or the command could not start
            self.box.journal("ssh", "error", cmd=cmd, error=str(e))
            process.exit(255)
            return
        text = out[:JOURNAL_CLIP].decode("utf-8", "replace")
        self.box.journal("ssh", "exit", cmd=cmd, rc=rc, output=text)
        try:
            if rc < 0:
                process.exit_with_signal(signal.Signals(-rc).name[3:])
            else:
                process.exit(rc)
        except (OSError, asyncssh.Error):
            pass

    async def _pump_in(self, process, write, close, proc, on_resize=None):
        """Client input to the command; signals to its process group."""
        while True:
            try:
                data = await process.stdin.read(4096)
            except asyncssh.SignalReceived as e:
                sig = getattr(signal, "SIG" + e.signal, None)
                self.box.journal("ssh", "signal", signal=e.signal)
                if sig is not None:
                    _killpg(proc.pid, sig)
                continue
            except asyncssh.TerminalSizeChanged as e:
                if on_resize:
                    on_resize((e.width, e.height))
                continue
            except asyncssh.BreakReceived:
                continue
            except Exception:
                _killpg(proc.pid, signal.SIGKILL)  # the connection is gone
                return
            if not data:
                close()
                return
            try:
                await write(data)
            except (OSError, ConnectionError):
                return

    async def _run_pipes(self, process, argv, env, out, limit):
        proc = await asyncio.create_subprocess_exec(
            *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, env=env, start_new_session=True,
            preexec_fn=_child_setup)

        async def copy(src, dst):
            while True:
                chunk = await src.read(4096)
                if not chunk:
                    return
                if len(out) < 65536:
                    out.extend(chunk)
                try:
                    dst.write(chunk)
                except (OSError, asyncssh.Error):
                    pass

        async def write(data):
            proc.stdin.write(data)
            await proc.stdin.drain()

        def close():
            try:
                proc.stdin.close()
            except OSError:
                pass

        feeder = asyncio.ensure_future(self._pump_in(process, write, close, proc))
        copies = asyncio.gather(copy(proc.stdout, process.stdout),
                                copy(proc.stderr, process.stderr))
        try:
            await asyncio.wait_for(asyncio.shield(copies), limit)
            rc = await asyncio.wait_for(proc.wait(), 10)
        except asyncio.TimeoutError:
            _killpg(proc.pid, signal.SIGKILL)
            rc = await proc.wait()
        finally:
            feeder.cancel()
            _killpg(proc.pid, signal.SIGKILL)  # leftovers of the command's group
        return rc

    async def _run_pty(self, process, argv, env, out, limit):
        master, slave = os.openpty()
        _set_winsize(slave, process.get_terminal_size())
        if process.term_modes.get(asyncssh.PTY_ECHO) == 0:
            attrs = termios.tcgetattr(slave)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
        try:
            proc = await asyncio.create_subprocess_exec(
                *argv, stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=_set_ctty)
        finally:
            os.close(slave)
        loop = asyncio.get_running_loop()
        done = loop.create_future()

        def readable():
            try:
                chunk = os.read(master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                loop.remove_reader(master)
                if not done.done():
                    done.set_result(None)
                return
            if len(out) < 65536:
                out.extend(chunk)
            try:
                process.stdout.write(chunk)
            except (OSError, asyncssh.Error):
                pass

        loop.add_reader(master, readable)

        async def write(data):
            os.write(master, data)

        feeder = asyncio.ensure_future(self._pump_in(
            process, write, lambda: None, proc, lambda size: _set_winsize(master, size)))
        try:
            rc = await asyncio.wait_for(proc.wait(), limit)
        except asyncio.TimeoutError:
            _killpg(proc.pid, signal.SIGKILL)
            rc = await proc.wait()
        try:
            await asyncio.wait_for(done, 2)  # the rest of the output
        except asyncio.TimeoutError:
            pass
        feeder.cancel()
        loop.remove_reader(master)
        os.close(master)
        _killpg(proc.pid, signal.SIGKILL)
        return rc
