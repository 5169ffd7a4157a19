#!/usr/bin/python3
"""A box's SSH server for the SSH client's tests (asyncssh, loopback only).

Run: ssh_box.py --port 0 --host-key KEYFILE --password PW [--auth password,kbdint]
                [--kex a,b] [--ciphers a,b] [--macs a,b] [--events FILE] [--max-seconds N]

It prints "port <n>" on its first line once it listens on 127.0.0.1. Commands run with
/bin/sh -c in the server's working directory; standard output and standard error go back on
their own streams as they come; the exit status (or the signal) is reported. A "signal"
request kills the command with that signal. Every login attempt, signal, negotiated algorithm
set and command is written as one JSON line to the events file, so a test can see what the
client really did. The host key file is created (ssh-rsa by default, --key-type) when it does
not exist yet.
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import warnings

warnings.simplefilter("ignore")  # asyncssh imports ciphers that cryptography calls deprecated

import asyncssh  # noqa: E402

ARGS = None

# The negotiated key exchange is dropped by asyncssh once the keys are made: note it per
# connection when it is chosen.
_KEX_OF = {}
_orig_get_kex = asyncssh.connection.get_kex


def _noting_get_kex(conn, alg):
    _KEX_OF[id(conn)] = alg.decode()
    return _orig_get_kex(conn, alg)


asyncssh.connection.get_kex = _noting_get_kex


def event(**kv):
    if not ARGS.events:
        return
    with open(ARGS.events, "a", encoding="utf-8") as f:
        f.write(json.dumps(kv) + "\n")


class Session(asyncssh.SSHServerSession):
    def __init__(self):
        self._chan = None
        self._cmd = None
        self._proc = None
        self._pty = False

    def connection_made(self, chan):
        self._chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        self._pty = True
        return True

    def shell_requested(self):
        return False

    def exec_requested(self, command):
        self._cmd = command
        return True

    def session_started(self):
        asyncio.get_event_loop().create_task(self._guarded())

    async def _guarded(self):
        try:
            await self._run()
        except Exception as e:  # shown in the events: a fake that fails silently hides faults
            import traceback
            event(ev="error", what=repr(e), tb=traceback.format_exc())
            self._chan.exit(255)

    async def _run(self):
        event(ev="exec", cmd=self._cmd, pty=self._pty)
        self._proc = await asyncio.create_subprocess_exec(
            "/bin/sh", "-c", self._cmd, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            start_new_session=True)

        async def pump(stream, write):
            while True:
                data = await stream.read(4096)
                if not data:
                    return
                write(data.decode("utf-8", "replace"))

        await asyncio.gather(pump(self._proc.stdout, self._chan.write),
                             pump(self._proc.stderr, self._chan.write_stderr))
        rc = await self._proc.wait()
        event(ev="exit", rc=rc)
        try:
            if rc < 0:
                name = signal.Signals(-rc).name[3:]
                self._chan.exit_with_signal(name)
            else:
                self._chan.exit(rc)
        except Exception:  # the client may have gone already
            pass

    def eof_received(self):
        return True  # the client is done sending; keep the channel open for the output

    def signal_received(self, sig):
        event(ev="signal", name=sig)
        if self._proc and self._proc.returncode is None:
            try:
                os.killpg(self._proc.pid, getattr(signal, "SIG" + sig, signal.SIGKILL))
            except ProcessLookupError:
                pass

    def connection_lost(self, exc):
        if self._proc and self._proc.returncode is None:
            try:
                os.killpg(self._proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self._conn = conn

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return "password" in ARGS.auth

    def validate_password(self, username, password):
        good = username == ARGS.user and password == ARGS.password
        event(ev="auth", method="password", user=username, ok=good)
        return good

    def kbdint_auth_supported(self):
        return "kbdint" in ARGS.auth

    def get_kbdint_challenge(self, username, lang, submethods):
        return ("", "", "", [("Password: ", False), ("Password again: ", False)])

    def validate_kbdint_response(self, username, responses):
        good = (username == ARGS.user and len(responses) == 2
                and all(r == ARGS.password for r in responses))
        event(ev="auth", method="kbdint", user=username, ok=good)
        return good

    def auth_completed(self):
        conn = self._conn
        event(ev="algs", kex=_KEX_OF.get(id(conn), ""),
              cipher=(getattr(conn, "_enc_alg_cs", b"") or b"").decode(),
              mac=(getattr(conn, "_mac_alg_cs", b"") or b"").decode())

    def session_requested(self):
        return Session()


def split(v):
    return [x for x in v.split(",") if x] if v else ()


async def main():
    if not os.path.exists(ARGS.host_key):
        key = asyncssh.generate_private_key(ARGS.key_type)
        key.write_private_key(ARGS.host_key)
    opts = {}
    if ARGS.kex:
        opts["kex_algs"] = split(ARGS.kex)
    if ARGS.ciphers:
        opts["encryption_algs"] = split(ARGS.ciphers)
    if ARGS.macs:
        opts["mac_algs"] = split(ARGS.macs)
    server = await asyncssh.create_server(
        Server, "127.0.0.1", ARGS.port, server_host_keys=[ARGS.host_key], **opts)
    port = server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_event_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), ARGS.max_seconds)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host-key", required=True)
    p.add_argument("--key-type", default="ssh-rsa")
    p.add_argument("--user", default="root")
    p.add_argument("--password", required=True)
    p.add_argument("--auth", default="password,kbdint")
    p.add_argument("--kex", default="")
    p.add_argument("--ciphers", default="")
    p.add_argument("--macs", default="")
    p.add_argument("--events", default="")
    p.add_argument("--max-seconds", type=float, default=120)
    ARGS = p.parse_args()
    ARGS.auth = split(ARGS.auth)
    asyncio.run(main())
    sys.exit(0)
