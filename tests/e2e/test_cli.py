"""The command line of the real binary: version, usage, checkconfig, password reset, the
console run and the systemd service run."""

import base64
import hashlib
import hmac
import json
import os
import re
import signal
import socket

import pytest

def _project_version():
    """The build's one version value, as CMakeLists.txt declares it."""
    top = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        return "v" + re.search(r"project\(nerin_gateway VERSION ([0-9.]+)", f.read()).group(1)


VERSION = _project_version()
BANNER = "nerin-gateway %s\n" % VERSION
ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789"
RESTART_HINT = ("  ⚠ 需重启网关服务后生效:Linux 执行 systemctl restart nerin-gateway;Windows 在「服务」里重启 "
                "nerin-gateway(或 nerin-gateway.exe stop && start)")


def verify_scrypt(stored, password):
    """Independent check of the stored hash: $scrypt$ln=..,r=..,p=..$salt$key (unpadded base64)."""
    parts = stored.split("$")
    assert parts[:2] == ["", "scrypt"], stored
    params = dict(kv.split("=") for kv in parts[2].split(","))

    def unb64(s):
        return base64.b64decode(s + "=" * (-len(s) % 4))

    salt, key = unb64(parts[3]), unb64(parts[4])
    n, r, p = 1 << int(params["ln"]), int(params["r"]), int(params["p"])
    got = hashlib.scrypt(password.encode(), salt=salt, n=n, r=r, p=p, maxmem=256 << 20, dklen=len(key))
    return hmac.compare_digest(got, key)


class TestOneShot:
    def test_version_banner(self, cli):
        r = cli("-V")
        assert r.returncode == 0
        assert r.stderr == BANNER
        assert r.stdout == ""
        for args in (["--V"], ["-V=true"]):
            assert cli(*args).stderr == BANNER

    def test_version_wins_over_reset_pass(self, cli, write_config):
        path = write_config({"admin_pass": "keep"})
        before = open(path, "rb").read()
        r = cli("-c", path, "-reset-pass", "new", "-V")
        assert r.returncode == 0 and r.stderr == BANNER
        assert open(path, "rb").read() == before

    @pytest.mark.parametrize("args,rc", [(["-h"], 0), (["--help"], 0), (["-nope"], 2),
                                         (["-c"], 2), (["-V=maybe"], 2)])
    def test_usage(self, cli, workdir, args, rc):
        r = cli(*args)
        assert r.returncode == rc
        assert "Usage of nerin-gateway:" in r.stderr
        for help_text in ("配置文件路径", "打印版本后退出", "重置后台管理密码为该值后退出"):
            assert help_text in r.stderr
        assert "进程启动" not in r.stderr  # nothing is logged before parsing succeeds
        assert not (workdir / "logs").exists()

    @pytest.mark.parametrize("cmd", ["portcheck", "selfcheck", "why-stopped", "update-helper"])
    def test_later_commands_say_so(self, cli, cmd):
        r = cli(cmd)
        assert r.returncode == 2
        assert r.stderr.startswith("✗ ") and cmd in r.stderr and "暂不提供" in r.stderr


class TestCheckConfig:
    GOOD = {"hospital": {"adapter": "mock"}, "vendor_server": "http://127.0.0.1:1/"}

    def test_good_file_and_byte_order_mark(self, cli, write_config):
        path = write_config(self.GOOD)
        r = cli("checkconfig", "-c", path)
        assert (r.returncode, r.stdout, r.stderr) == (0, "✓ 配置可解析\n", "")
        with open(path, "rb") as f:
            body = f.read()
        bom = write_config(raw=b"\xef\xbb\xbf" + body, name="bom.json")
        r = cli("checkconfig", "--c=" + bom)
        assert (r.returncode, r.stdout, r.stderr) == (0, "✓ 配置可解析\n", "")

    def test_address_problem_is_a_warning(self, cli, write_config):
        r = cli("checkconfig", "-c", write_config({"vendor_server": "http://http://v.example"}))
        assert r.returncode == 0 and r.stdout == "✓ 配置可解析\n"
        assert "vendor_server(运维服务器) 像是把地址粘贴了两遍(主机名里含 http)" in r.stderr

    def test_missing_file(self, cli, workdir):
        path = str(workdir / "absent.json")
        r = cli("checkconfig", "-c", path)
        assert r.returncode == 1
        assert r.stdout == ""
        assert r.stderr.startswith("✗ 读配置 %s 失败: " % path)

    @pytest.mark.parametrize("raw,message", [
        ("{not json", "不是合法 JSON: "),
        ('{"queue_dir": 1}', "不是合法 JSON: "),
        ('{"queue_dir": " "}', "queue_dir 不能为空"),
        ('{"queue_dir": "q", "hospital": {"adapter": "Mock"}}', '未知适配器 "Mock"(内置:'),
    ])
    def test_bad_files(self, cli, write_config, raw, message):
        path = write_config(raw=raw)
        r = cli("checkconfig", "-c", path)
        assert r.returncode == 1
        assert r.stderr.startswith("✗ ") and message in r.stderr


class TestResetPass:
    def test_generated_password(self, cli, write_config):
        path = write_config(raw='{"queue_dir": "q", "admin_pass": "old", "zz_unknown": {"b": 1, "a": [1.50]}}')
        r = cli("-c", path, "-reset-pass", "")
        assert r.returncode == 0, r.stderr
        lines = r.stdout.split("\n")
        assert lines[0] == "✓ 后台管理密码已重置"
        prefix = "  新密码(随机生成,请妥善保存): "
        assert lines[1].startswith(prefix)
        password = lines[1][len(prefix):]
        assert len(password) == 12 and all(c in ALPHABET for c in password)
        assert lines[2] == "  配置文件: " + path
        assert lines[3] == RESTART_HINT
        assert lines[4:] == [""]

        text = open(path, encoding="utf-8").read()
        assert text.endswith("}\n") and not text.endswith("\n\n")
        doc = json.loads(text)
        assert list(doc) == sorted(doc)
        assert doc["zz_unknown"] == {"b": 1, "a": [1.5]}
        assert '"a": [\n      1.50\n    ]' in text  # kept as written, re-indented
        stored = doc["admin_pass"]
        assert stored.startswith("$scrypt$") and password not in text
        assert verify_scrypt(stored, password)
        assert not verify_scrypt(stored, "old")
        assert oct(os.stat(path).st_mode & 0o777) == "0o600"
        assert cli("checkconfig", "-c", path).returncode == 0

    def test_given_password_is_trimmed(self, cli, write_config):
        path = write_config()
        r = cli("--reset-pass=  s3cret pass  ", "-c", path)
        assert r.returncode == 0, r.stderr
        assert "新密码" not in r.stdout
        assert r.stdout.startswith("✓ 后台管理密码已重置\n  配置文件: ")
        stored = json.load(open(path, encoding="utf-8"))["admin_pass"]
        assert verify_scrypt(stored, "s3cret pass")

    def test_failure_keeps_file(self, cli, write_config, workdir):
        r = cli("-c", str(workdir / "absent.json"), "-reset-pass", "x")
        assert r.returncode == 1
        assert r.stderr.startswith("✗ 重置密码失败: 读配置 ")
        path = write_config(raw="{broken")
        r = cli("-c", path, "-reset-pass", "x")
        assert r.returncode == 1 and "不是合法 JSON" in r.stderr
        assert open(path).read() == "{broken"


def today_log(workdir):
    logs = list((workdir / "logs").glob("gateway-*.log"))
    assert len(logs) == 1, logs
    return logs[0].read_text(encoding="utf-8")


class TestConsoleRun:
    @pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
    def test_runs_until_signal(self, start_gateway, write_config, workdir, sig):
        path = write_config({"vendor_server": "http://127.0.0.1:0"})
        gw = start_gateway("-c", path)
        start = gw.wait_for_line("nerin-gateway %s 进程启动(pid=%%d)" % VERSION % gw.proc.pid)
        assert start[:4].isdigit() and start[4] == "/" and start[19] == " "  # "YYYY/MM/DD HH:MM:SS "
        # An address problem is logged and the run goes on.
        gw.wait_for_line("⚠️ 配置有误:vendor_server(运维服务器) 端口不合法:\"http://127.0.0.1:0\" —— "
                         "该项相关功能(对时/自更新/心跳)会失败,请修正后重启服务")
        assert gw.proc.poll() is None
        assert gw.stop(sig) == 0
        gw.wait_for_line("收到中断,退出中…")
        log = today_log(workdir)
        assert "进程启动" in log and "收到中断,退出中…" in log

    def test_config_error_ends_run(self, start_gateway, write_config):
        path = write_config({"hospital": {"adapter": "nope"}})
        gw = start_gateway("-c", path)
        assert gw.wait(15) == 1
        gw.wait_for_line('配置错误: 未知适配器 "nope"')

    def test_log_directory_that_cannot_be_created(self, start_gateway, write_config, workdir):
        path = write_config()
        (workdir / "logs").write_text("a file where the directory should be")
        gw = start_gateway("-c", path)
        gw.wait_for_line("进程启动")
        assert gw.proc.poll() is None
        assert gw.stop() == 0
        gw.wait_for_line("收到中断,退出中…")


class NotifySocket:
    """Stands in for systemd's notification socket."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(15)

    def receive(self):
        return self.sock.recv(256).decode()

    def close(self):
        self.sock.close()


@pytest.fixture
def notify_socket(workdir):
    ns = NotifySocket(str(workdir / "notify.sock"))
    yield ns
    ns.close()


class TestServiceRun:
    def test_ready_stop_and_ignored_signal(self, start_gateway, write_config, notify_socket):
        path = write_config()
        gw = start_gateway("-c", path, env={"NOTIFY_SOCKET": notify_socket.path,
                                            "INVOCATION_ID": "0123456789abcdef"})
        assert notify_socket.receive() == "READY=1"
        gw.proc.send_signal(signal.SIGHUP)
        gw.wait_for_line("忽略未知服务控制指令 #1")
        assert gw.proc.poll() is None
        assert gw.stop(signal.SIGTERM) == 0
        gw.wait_for_line("收到服务停止指令,优雅退出")
        assert notify_socket.receive() == "STOPPING=1"

    def test_invocation_id_alone_selects_service_run(self, start_gateway, write_config):
        gw = start_gateway("-c", write_config(), env={"INVOCATION_ID": "0123456789abcdef"})
        gw.wait_for_line("进程启动")
        assert gw.stop(signal.SIGTERM) == 0
        gw.wait_for_line("收到服务停止指令,优雅退出")

    def test_build_failure(self, start_gateway, workdir, notify_socket):
        gw = start_gateway("-c", str(workdir / "absent.json"), env={"NOTIFY_SOCKET": notify_socket.path})
        assert gw.wait(15) == 1
        gw.wait_for_line("服务启动失败: 配置错误: 读配置 ")

    def test_serving_that_ends_by_itself_exits_2(self, start_gateway, write_config):
        # The listen address is taken: serving ends at once, the service exits with code 2;
        # the console run treats the same failure as fatal (status 1).
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            path = write_config({"listen": "127.0.0.1:%d" % taken.getsockname()[1]})
            gw = start_gateway("-c", path, env={"INVOCATION_ID": "0123456789abcdef"})
            assert gw.wait(15) == 2
            gw.wait_for_line("服务异常退出: HTTP 服务退出: listen tcp 127.0.0.1:")
            console = start_gateway("-c", path)
            assert console.wait(15) == 1
            console.wait_for_line("HTTP 服务退出: listen tcp 127.0.0.1:")

    def test_bad_notify_socket_is_fatal(self, start_gateway, write_config):
        gw = start_gateway("-c", write_config(), env={"NOTIFY_SOCKET": "relative"})
        assert gw.wait(15) == 1
        gw.wait_for_line("判定服务运行上下文失败: ")
