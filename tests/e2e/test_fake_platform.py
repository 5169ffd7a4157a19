"""Self-test of the fake hospital platform (no gateway involved)."""

import http.client
import json
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_platform import FakePlatform, check_signature, expected_signature  # noqa: E402


def post(fake, path, body, headers=(), conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
    c.putrequest("POST", path, skip_accept_encoding=True)
    for k, v in headers:
        c.putheader(k, v)
    c.putheader("Content-Length", str(len(body)))
    c.endheaders(body)
    r = c.getresponse()
    return r.status, r.read(), dict(r.getheaders())


@pytest.fixture
def fake():
    with FakePlatform() as f:
        yield f


def test_records_raw_headers_in_order_and_counts_connections(fake):
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
    for i in range(3):
        st, body, _ = post(fake, "/machine/box-treat", b'{"id":"%d"}' % i,
                           [("Medinscode", "H1"), ("HD-VID", "1.0.0")], conn=conn)
        assert st == 200 and json.loads(body) == {"success": True, "code": 0}
    post(fake, "/other", b"{}")
    reqs = fake.requests()
    assert [r["path"] for r in reqs] == ["/machine/box-treat"] * 3 + ["/other"]
    names = [k for k, _ in reqs[0]["headers"]]
    assert names.index("Medinscode") < names.index("HD-VID")  # as sent, case kept
    assert reqs[2]["body"] == '{"id":"2"}'
    assert reqs[0]["conn"] == reqs[2]["conn"] != reqs[3]["conn"]
    assert fake.stats() == {"requests": 4, "records": 4, "connections": 2, "sig_mismatches": 0}


def test_scripted_answers(fake):
    fake.script(rules=[
        {"match": {"id": "bad"}, "reply": {"status": 400, "body": "bad record"}},
        {"match": {"path": "/flaky"}, "times": 2, "reply": {"status": 502}},
        {"match": {"path": "/old"}, "reply": {"status": 302, "location": "/new"}},
        {"match": {"path": "/codes"}, "reply": {"status": 200, "json": {"code": "0"}}},
        {"match": {"path": "/slow"}, "reply": {"delay": 0.3, "status": 200}},
    ], max_batch=2)
    assert post(fake, "/r", b'{"id":"bad"}')[:2] == (400, b"bad record")
    assert [post(fake, "/flaky", b"{}")[0] for _ in range(3)] == [502, 502, 200]
    st, _, hdrs = post(fake, "/old", b"{}")
    assert st == 302 and hdrs["Location"] == "/new"
    assert post(fake, "/codes", b"{}")[1] == b'{"code":"0"}'
    assert post(fake, "/", b'{"batch":[1,2,3],"dev":"d","ver":"1.0"}')[0] == 413
    assert post(fake, "/", b'{"batch":[1,2],"dev":"d","ver":"1.0"}')[0] == 200
    t0 = time.monotonic()
    assert post(fake, "/slow", b"{}")[0] == 200
    assert time.monotonic() - t0 >= 0.3
    # A batch envelope counts its records, any other request one.
    assert fake.stats()["records"] == 1 + 3 + 1 + 1 + 3 + 2 + 1
    fake.script(default={"reset": True})
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        post(fake, "/any", b"{}")


def test_signature_is_checked_independently(fake):
    # Known answer shared with the gateway's own signature test.
    body = '{"a":1,"t":"中"}'.encode()
    assert expected_signature("s3cr3t", "AK123", "1797404645123",
                              "00112233445566778899aabbccddeeff", "/api/machine/box-status",
                              body) == "F3eOt57KtonDhDldWOuFZgjNhYk="
    fake.script(access_key="AK123", secret="s3cr3t")
    good = [("X-Box-Access-Key", "AK123"), ("X-Box-Timestamp", "1797404645123"),
            ("X-Box-Nonce", "00112233445566778899aabbccddeeff"),
            ("X-Box-Sign", "F3eOt57KtonDhDldWOuFZgjNhYk=")]
    post(fake, "/machine/box-status", body, good)
    post(fake, "/machine/box-status", body + b" ", good)  # body changed after signing
    post(fake, "/machine/box-status", body)              # unsigned
    reqs = fake.requests()
    assert [r["sig_ok"] for r in reqs] == [True, False, False]
    assert reqs[2]["sig_error"].startswith("missing")
    assert fake.stats()["sig_mismatches"] == 2
    assert check_signature(good, "/api/machine/box-status", body, "AK123", "s3cr3t") == (True, "")


def test_control_endpoint_and_standalone_process():
    proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "..", "fakes",
                                                          "fake_platform.py"),
                             "--port", "0", "--max-seconds", "60"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())

        class P:
            pass
        p = P()
        p.port = port
        script = json.dumps({"default": {"status": 503}}).encode()
        assert post(p, "/__fake/script", script)[0] == 200
        assert post(p, "/data", b"{}")[0] == 503
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/__fake/stats")
        assert json.loads(c.getresponse().read()) == {
            "requests": 1, "records": 1, "connections": 1, "sig_mismatches": 0}
        c.request("GET", "/__fake/requests")
        assert [r["path"] for r in json.loads(c.getresponse().read())] == ["/data"]
    finally:
        proc.terminate()
        proc.wait(timeout=10)
