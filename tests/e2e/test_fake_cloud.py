"""Self-test of the fake vendor cloud (no gateway involved).

The envelopes are checked here by an opener written step by step from the envelope rules
(strict Base64 of each half, Ed25519 with the published key, version, target, challenge, then
the sealed members with a key derived by hand and GCM with the tag split off), not by the
fake's own code."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

import pytest
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FAKES = os.path.join(os.path.dirname(__file__), "..", "fakes")
sys.path.insert(0, FAKES)
from fake_cloud import FakeCloud  # noqa: E402

GW = "gw-测试-01"
TOKEN = "vt-0123456789"
PASSWORD = "new-pass-1"  # 10 bytes: its sealed form (26 bytes) needs "=" fill in Base64

# ---- An independent opener ----

_URLSAFE = re.compile(r"[A-Za-z0-9_-]+")
_STD = re.compile(r"[A-Za-z0-9+/]*={0,2}")


def strict_b64url(s):
    """URL-safe alphabet, no "=" fill, canonical (no stray bits in the last character)."""
    if not _URLSAFE.fullmatch(s) or len(s) % 4 == 1:
        raise ValueError("not unpadded URL-safe Base64")
    data = base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
    if base64.urlsafe_b64encode(data).rstrip(b"=").decode() != s:
        raise ValueError("non-canonical")
    return data


def strict_b64std(s):
    """Standard alphabet with "=" fill."""
    if len(s) % 4 or not _STD.fullmatch(s):
        raise ValueError("not padded standard Base64")
    return base64.b64decode(s, validate=True)


def blob_key(token, label, gw):
    return hmac.new(token.encode("utf-8"), label.encode("ascii") + gw.encode("utf-8"),
                    hashlib.sha256).digest()


def gcm_open(key, nonce, sealed, aad):
    ct, tag = sealed[:-16], sealed[-16:]
    dec = Cipher(algorithms.AES(key), modes.GCM(nonce, tag)).decryptor()
    dec.authenticate_additional_data(aad)
    return dec.update(ct) + dec.finalize()


def open_blob(token, label, gw, blob):
    try:
        nonce = strict_b64std(blob["n"])
    except ValueError:
        return "nonce_b64", None
    try:
        sealed = strict_b64std(blob["c"])
    except ValueError:
        return "cipher_b64", None
    if len(nonce) != 12:
        return "nonce_len", len(nonce)
    try:
        return "ok", gcm_open(blob_key(token, label, gw), nonce, sealed, gw.encode("utf-8"))
    except InvalidTag:
        return "decrypt", None


def open_envelope(env, pubkey_hex, gw, cn, token):
    """(step, detail): the first step that fails, or ("ok", opened payload)."""
    n = env.find(".")
    if n <= 0 or n == len(env) - 1:
        return "format", None
    try:
        payload = strict_b64url(env[:n])
    except ValueError:
        return "payload_b64", None
    try:
        sig = strict_b64url(env[n + 1:])
    except ValueError:
        return "sig_b64", None
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(pubkey_hex)).verify(sig, payload)
    except InvalidSignature:
        return "signature", None
    doc = json.loads(payload)
    if doc["v"] != 1:
        return "version", doc["v"]
    if doc["id"] != gw:
        return "id", doc["id"]
    if not cn or doc["cn"] != cn:
        return "cn", doc["cn"]
    out = dict(doc)
    for name, label in (("rp", "nerin-rp-key"), ("ra", "nerin-ra-key")):
        if name in doc:
            step, plain = open_blob(token, label, gw, doc[name])
            if step != "ok":
                return step, plain
            out[name] = plain.decode("utf-8") if name == "rp" else json.loads(plain)
    return "ok", out


# ---- Talking to the fake as a gateway would ----

def challenge():
    return base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()


def beat_query(cn, gw=GW):
    q = {"cn": cn, "dmrev": "0", "fresh": "0", "hosp_rev": "0", "id": gw, "lrrev": "0",
         "name": gw, "rep": "1", "run": "1", "t": str(int(time.time())), "up": "5",
         "ver": "v0.4.145"}
    return urllib.parse.urlencode(sorted(q.items()))


def get(fake, target, timeout=5):
    c = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=timeout)
    try:
        c.request("GET", target)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def beat(fake, cn=None, gw=GW):
    """One heartbeat; returns (status, answer object or raw body, cn)."""
    cn = cn or challenge()
    status, body = get(fake, "/ota/check?" + beat_query(cn, gw))
    try:
        return status, json.loads(body), cn
    except ValueError:
        return status, body, cn


@pytest.fixture
def fake():
    with FakeCloud(vendor_token=TOKEN) as f:
        yield f


CONTROL = {
    "rp": PASSWORD,
    "ra": {"code": "ra-778899", "devid": "box-07"},
    "dm": {"rev": 4, "items": [{"devid": "box-07", "sn": "SN-1"}, {"devid": "box-08", "sn": ""}]},
    "rj": {"id": "job-1", "kind": "snpub", "devids": ["box-07"]},
    "lr": {"rev": 2, "src_gw": "gw-old", "at": 1797000000,
           "items": [{"key": "aa:bb:cc:00:11:22", "bed": "3", "dept": "二楼A"}]},
}


def test_beat_envelope_opens_with_the_published_key_and_a_hand_derived_key(fake):
    fake.script_beats({"control": CONTROL, "clock_set": 1})
    t0 = time.time() * 1000
    status, ans, cn = beat(fake)
    assert status == 200 and ans["ok"] is True and ans["clock_set"] == 1
    assert abs(ans["now_ms"] - t0) < 2000 and "now" not in ans

    env = ans["sec"]
    payload_half, sig_half = env.split(".")
    assert "=" not in env and len(strict_b64url(sig_half)) == 64
    step, opened = open_envelope(env, fake.pubkey_hex, GW, cn, TOKEN)
    assert step == "ok", (step, opened)
    assert list(opened)[:4] == ["v", "id", "cn", "iat"]
    assert opened["v"] == 1 and opened["id"] == GW and opened["cn"] == cn
    assert isinstance(opened["iat"], int) and abs(opened["iat"] - time.time()) < 5
    assert opened["rp"] == PASSWORD and opened["ra"] == CONTROL["ra"]
    assert {k: opened[k] for k in ("dm", "rj", "lr")} == {k: CONTROL[k] for k in ("dm", "rj", "lr")}

    # The sealed members are padded standard Base64 of a 12-byte nonce and ciphertext + tag.
    raw = json.loads(strict_b64url(payload_half))
    assert len(strict_b64std(raw["rp"]["n"])) == 12
    assert raw["rp"]["c"].endswith("=") and len(strict_b64std(raw["rp"]["c"])) == len(PASSWORD) + 16
    # The password key is not the remote-assist key: labels keep the kinds apart.
    assert open_blob(TOKEN, "nerin-ra-key", GW, raw["rp"])[0] == "decrypt"

    b = fake.beats()[0]
    assert b["query"]["cn"] == cn and b["query"]["rep"] == "1" and b["query"]["ver"] == "v0.4.145"
    assert [k for k, _ in b["query_pairs"]] == sorted(b["query"])  # as sent
    assert b["sec"] == env and b["control"] == CONTROL and b["outcome"] == "answered"
    assert fake.last_sec == env


def test_an_envelope_with_only_plain_members_needs_no_token():
    with FakeCloud() as f:
        env = f.envelope(GW, "cn-1", {"dm": CONTROL["dm"]})
        assert open_envelope(env, f.pubkey_hex, GW, "cn-1", "")[0] == "ok"
        with pytest.raises(ValueError):
            f.envelope(GW, "cn-1", {"rp": "x"})  # nothing to seal it with


def _undo_padding(env):
    p, s = env.split(".")
    return p.rstrip("=") + "." + s.rstrip("=")


def _compact_payload(env):
    """The re-indented payload put back into the compact form that was signed."""
    p, s = env.split(".")
    doc = json.loads(strict_b64url(p))
    raw = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode() + "." + s


@pytest.mark.parametrize("kind, step, detail, undo", [
    ("forged", "signature", None, None),
    ("other_id", "id", GW + "-other", None),
    ("v2", "version", 2, None),
    ("wrong_cn", "cn", None, None),
    ("padded", "payload_b64", None, _undo_padding),
    ("padded_payload", "payload_b64", None, _undo_padding),
    ("padded_sig", "sig_b64", None, _undo_padding),
    ("reformatted", "signature", None, _compact_payload),
    ("nonce16", "nonce_len", 16, None),
    ("aad_other", "decrypt", None, None),
    ("wrong_token", "decrypt", None, None),
    ("unpadded_blob", "cipher_b64", None, None),
])
def test_bad_envelopes_fail_at_their_step_and_only_there(fake, kind, step, detail, undo):
    cn = challenge()
    env = fake.envelope(GW, cn, {"rp": PASSWORD, "dm": CONTROL["dm"]}, bad=kind)
    got = open_envelope(env, fake.pubkey_hex, GW, cn, TOKEN)
    assert got[0] == step
    if detail is not None:
        assert got[1] == detail
    if step == "cn":
        assert got[1] != cn and len(strict_b64url(got[1])) == 16
    if undo:
        # Nothing else is wrong with it: undoing the one defect gives a good envelope.
        assert open_envelope(undo(env), fake.pubkey_hex, GW, cn, TOKEN)[0] == "ok"


def test_spoiled_blobs_are_real_encryptions_with_the_one_defect(fake):
    """A gateway that skipped the check in question would decrypt them."""
    def rp_of(kind):
        env = fake.envelope(GW, "c", {"rp": PASSWORD}, bad=kind)
        blob = json.loads(strict_b64url(env.split(".")[0]))["rp"]
        return base64.b64decode(blob["n"]), base64.b64decode(blob["c"] + "==")

    n, c = rp_of("nonce16")
    assert gcm_open(blob_key(TOKEN, "nerin-rp-key", GW), n, c, GW.encode()) == PASSWORD.encode()
    n, c = rp_of("aad_other")
    assert gcm_open(blob_key(TOKEN, "nerin-rp-key", GW), n, c, (GW + "-other").encode()) == \
        PASSWORD.encode()
    n, c = rp_of("wrong_token")
    assert gcm_open(blob_key(TOKEN + "-wrong", "nerin-rp-key", GW), n, c, GW.encode()) == \
        PASSWORD.encode()


def test_replayed_envelope_is_the_previous_beats_byte_for_byte(fake):
    fake.script_beats({"control": {"dm": CONTROL["dm"]}}, {"replay": True})
    _, first, cn1 = beat(fake)
    _, second, cn2 = beat(fake)
    assert second["sec"] == first["sec"]
    assert open_envelope(first["sec"], fake.pubkey_hex, GW, cn1, "")[0] == "ok"
    assert open_envelope(second["sec"], fake.pubkey_hex, GW, cn2, "") == ("cn", cn1)
    # The envelope names the gateway that asked.
    fake.script_beats({"control": {"dm": CONTROL["dm"]}})
    _, ans, cn = beat(fake, gw="gw-other")
    assert open_envelope(ans["sec"], fake.pubkey_hex, "gw-other", cn, "")[0] == "ok"


def test_beat_script_knobs_and_recording(fake):
    fake.script_beats(
        {"time": "s", "offset_ms": -3000},
        {"time": "both", "now_ms": 0, "now": 1797000000.75, "clock_set": "1", "extra": {"x": 1}},
        {"status": 503, "body": "busy"},
        {"delay": 0.4},
        {"drop": True},
        {"reset": True},
        {"sec": "not.an-envelope"},
    )
    t = time.time()
    _, ans, _ = beat(fake)
    assert set(ans) == {"ok", "now"} and isinstance(ans["now"], int) and abs(ans["now"] - (t - 3)) < 2
    _, ans, _ = beat(fake)
    assert ans == {"ok": True, "now_ms": 0, "now": 1797000000.75, "clock_set": "1", "x": 1}
    assert beat(fake)[:2] == (503, b"busy")
    t0 = time.monotonic()
    assert beat(fake)[0] == 200 and time.monotonic() - t0 >= 0.4
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        beat(fake)
    with pytest.raises(ConnectionResetError):
        beat(fake)
    assert beat(fake)[1]["sec"] == "not.an-envelope"
    _, ans, _ = beat(fake)  # the queue is used up: the default again
    assert set(ans) == {"ok", "now_ms"}

    # A box's relayed update check is not a beat and takes none of the beats' replies.
    fake.script_beats({"status": 500})
    assert get(fake, "/ota/check?id=box-1&act=1&ver=2.1")[0] == 200
    assert beat(fake)[0] == 500
    beats = fake.beats()
    assert [b["outcome"] for b in beats] == ["answered"] * 4 + ["dropped", "reset"] + ["answered"] * 3
    assert [b["status"] for b in beats[:4]] == [200, 200, 503, 200]
    assert beats[2]["reply_body"] == "busy"
    (ota,) = fake.requests("ota")
    assert ota["query"] == {"id": "box-1", "act": "1", "ver": "2.1"}

    # A default for every later beat (a cloud whose clock is off), and the standing queue dropped.
    fake.script_beats({"status": 502}, {"status": 502})
    fake.script_beats(default={"offset_ms": 60000}, replace=True)
    _, ans, _ = beat(fake)
    assert ans["now_ms"] - time.time() * 1000 > 55000


def test_script_mistakes_fail_when_scripted(fake):
    for reply in ({"stauts": 200}, {"bad": "nonsense", "control": {}}, {"time": "us"},
                  {"control": {"rp": "pw"}, "token": ""},          # nothing to seal with
                  {"control": {"dm": {}}, "bad": "nonce16"}):       # no sealed member to spoil
        with pytest.raises(ValueError):
            fake.script_beats(reply)
    with pytest.raises(ValueError):
        fake.script_reports({"clock_set": 1})  # a beat key on another route
    with pytest.raises(ValueError):
        FakeCloud(host="0.0.0.0")


def post_report(fake, body, token=None):
    c = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["X-Gateway-Token"] = token
    try:
        c.request("POST", "/api/gateway/report", body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def test_report_receiver_records_token_and_body(fake):
    fake.script_reports({"status": 500, "body": "down"})
    body = json.dumps({"gateway_id": GW, "boxes": [], "pendings": []}, ensure_ascii=False).encode()
    assert post_report(fake, body, TOKEN) == (500, b"down")
    assert post_report(fake, b"not json") == (200, b'{"ok":true}')
    first, second = fake.reports()
    assert first["token"] == TOKEN and first["json"]["gateway_id"] == GW
    assert first["body"] == body.decode() and first["status"] == 500
    assert ("Content-Type", "application/json") in first["headers"]
    assert second["token"] is None and second["json"] is None and second["body"] == "not json"
    assert fake.beats() == []


def test_manifest_and_served_files(fake):
    assert get(fake, "/gwupdate/manifest.json")[0] == 404
    fake.set_manifest({"version": "v0.4.146", "files": []})
    assert get(fake, "/gwupdate/manifest.json") == (200, b'{"version":"v0.4.146","files":[]}')
    fake.script("manifest", {"status": 503})
    assert get(fake, "/gwupdate/manifest.json")[0] == 503
    assert get(fake, "/gwupdate/manifest.json")[0] == 200
    fake.set_manifest(None)
    assert get(fake, "/gwupdate/manifest.json")[0] == 404
    fake.serve("/gwupdate/nerin-gateway-v0.4.146", b"\x7fELF...")
    assert get(fake, "/gwupdate/nerin-gateway-v0.4.146") == (200, b"\x7fELF...")
    assert get(fake, "/elsewhere")[0] == 404
    assert [r["route"] for r in fake.requests()] == ["manifest"] * 5 + ["file"] * 2


# RFC 8032, section 7.1, test 1: the seed and its public key.
RFC_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
RFC_PUB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"


def test_standalone_process_and_envelope_fixtures():
    script = os.path.join(FAKES, "fake_cloud.py")
    proc = subprocess.Popen([sys.executable, script, "--port", "0", "--seed", RFC_SEED,
                             "--vendor-token", TOKEN, "--max-seconds", "60"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        assert proc.stdout.readline().strip() == RFC_PUB

        class P:
            pass
        p = P()
        p.port = port
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("POST", "/__fake/script", body=json.dumps(
            {"route": "beat", "replies": [{"control": {"rp": PASSWORD}}]}))
        assert c.getresponse().read() == b'{"ok":true}'
        c.request("POST", "/__fake/script", body=json.dumps({"replies": [{"bogus": 1}]}))
        r = c.getresponse()
        assert r.status == 400 and b"bogus" in r.read()
        _, ans, cn = beat(p)
        assert open_envelope(ans["sec"], RFC_PUB, GW, cn, TOKEN)[1]["rp"] == PASSWORD
        c.request("GET", "/__fake/requests")
        (rec,) = json.loads(c.getresponse().read())
        assert rec["route"] == "beat" and rec["query"]["cn"] == cn
    finally:
        proc.terminate()
        proc.wait(timeout=10)

    # Fixed seed, issue time and nonce: the same envelope on every run, a fixture for unit tests.
    args = [sys.executable, script, "envelope", "--gateway-id", GW, "--cn", "AAAAAAAAAAAAAAAAAAAAAA",
            "--control", json.dumps({"rp": PASSWORD, "dm": CONTROL["dm"]}), "--token", TOKEN,
            "--seed", RFC_SEED, "--iat", "1797000000", "--nonce", "000102030405060708090a0b"]
    runs = [json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
            for _ in range(2)]
    assert runs[0] == runs[1] and runs[0]["pubkey"] == RFC_PUB
    step, opened = open_envelope(runs[0]["sec"], RFC_PUB, GW, "AAAAAAAAAAAAAAAAAAAAAA", TOKEN)
    assert step == "ok" and opened["rp"] == PASSWORD and opened["iat"] == 1797000000
    assert json.loads(runs[0]["payload"])["rp"]["n"] == "AAECAwQFBgcICQoL"
    bad = subprocess.run(args + ["--bad", "v2"], capture_output=True, text=True, check=True)
    assert open_envelope(json.loads(bad.stdout)["sec"], RFC_PUB, GW,
                         "AAAAAAAAAAAAAAAAAAAAAA", TOKEN) == ("version", 2)

