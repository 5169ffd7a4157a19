#!/usr/bin/python3
"""Writes control_vectors.json: control envelopes made the vendor cloud's way, with Debian's
python3-cryptography, for the gateway's unit tests. Nothing here shares code with the gateway,
so a mistake in its encoding cannot hide by being made twice.

    /usr/bin/python3 tests/unit/cloud/make_control_vectors.py

Ed25519 signatures and AES-GCM with fixed nonces are deterministic: running it again gives
the same file.
"""
import base64
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

GATEWAY = "GW-TEST-01"
TOKEN = "vt-secret-token"
CHALLENGE = base64.urlsafe_b64encode(bytes(range(16))).rstrip(b"=").decode()
NEXT_CHALLENGE = base64.urlsafe_b64encode(bytes(range(16, 32))).rstrip(b"=").decode()
RP_LABEL = b"nerin-rp-key"
RA_LABEL = b"nerin-ra-key"

vendor = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"nerin test vendor key").digest())
stranger = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"someone else").digest())


def pub_hex(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw).hex()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64(data):
    return base64.b64encode(data).decode()


def blob_key(label, token=TOKEN, gateway=GATEWAY):
    return hmac.new(token.encode(), label + gateway.encode(), hashlib.sha256).digest()


def blob(label, plaintext, nonce, aad=GATEWAY, token=TOKEN):
    sealed = AESGCM(blob_key(label, token)).encrypt(nonce, plaintext, aad.encode())
    return {"n": b64(nonce), "c": b64(sealed)}


def payload(**members):
    doc = {"v": 1, "id": GATEWAY, "cn": CHALLENGE, "iat": 1797000000}
    doc.update(members)
    return {k: v for k, v in doc.items() if v is not None}


def envelope(doc_or_bytes, key=vendor):
    data = doc_or_bytes if isinstance(doc_or_bytes, bytes) else json.dumps(
        doc_or_bytes, ensure_ascii=False, separators=(",", ":")).encode()
    return b64url(data) + "." + b64url(key.sign(data))


NONCE1 = bytes.fromhex("000102030405060708090a0b")
NONCE2 = bytes.fromhex("0c0d0e0f1011121314151617")
PASSWORD = "新密码-Abc123"
RA_ORDER = {"code": "ra-code-7731", "devid": "dev-0042"}
DM = {"rev": 7, "items": [{"devid": "dev-0001", "sn": "SN-1"}, {"devid": "dev-0002", "sn": ""}]}
RJ = {"id": "job-9", "devid": "dev-0001", "from": "2026-12-01T00:00", "to": "2026-12-02T00:00",
      "kind": "", "extra": [1, 2]}
LR = {"rev": 3, "src_gw": "GW-OLD", "at": 1796000000,
      "items": [{"key": "FC:A0:5A:19:96:98", "bed": "12", "sn_draft": True, "treat_modes": ["HD"],
                 "at": 1795000000}, {"key": "fca05a199699", "bed": "13"}]}

full = payload(rp=blob(RP_LABEL, PASSWORD.encode(), NONCE1),
               ra=blob(RA_LABEL, json.dumps(RA_ORDER).encode(), NONCE2),
               dm=DM, rj=RJ, lr=LR, future_member={"x": 1})
full_env = envelope(full)

# Padding: a payload whose Base64 needs "=" fill, sent with it.
pad_doc = payload(dm={"rev": 1, "items": []})
pad_bytes = json.dumps(pad_doc, separators=(",", ":")).encode()
while len(pad_bytes) % 3 == 0:
    pad_doc["iat"] += 1
    pad_bytes = json.dumps(pad_doc, separators=(",", ":")).encode()
pad_sig = vendor.sign(pad_bytes)
padded_payload = base64.urlsafe_b64encode(pad_bytes).decode() + "." + b64url(pad_sig)
padded_sig = b64url(pad_bytes) + "." + base64.urlsafe_b64encode(pad_sig).decode()

# Reformatted after signing: the same members, pretty-printed, under the compact text's
# signature.
compact = json.dumps(payload(dm=DM), separators=(",", ":")).encode()
pretty = json.dumps(payload(dm=DM), indent=2).encode()
reformatted = b64url(pretty) + "." + b64url(vendor.sign(compact))

# A 12-byte nonce needs no fill; an 11-byte one sent without its "=" is refused at decoding.
unpadded_nonce = blob(RP_LABEL, b"x", NONCE1)
unpadded_nonce["n"] = b64(NONCE1[:11]).rstrip("=")
assert len(unpadded_nonce["n"]) % 4 != 0
unpadded_ct = blob(RP_LABEL, b"x", NONCE1)
unpadded_ct["c"] = unpadded_ct["c"].rstrip("=")
assert unpadded_ct["c"] != blob(RP_LABEL, b"x", NONCE1)["c"]

# The standard alphabet in the payload half ("~~~" is "fn5-" in the URL-safe one).
_half, _sig = envelope(payload(dm={"rev": 1, "items": [{"devid": "~~~~~~~~~"}]})).split(".")
std_alphabet = _half.replace("-", "+").replace("_", "/") + "." + _sig
assert "+" in std_alphabet.split(".")[0] or "/" in std_alphabet.split(".")[0]

SIG_FAIL = "Ed25519 验签失败(伪造或损坏)"
CN_FAIL = "挑战 cn 不匹配或为空(重放/乱序应答/随机源失效)"
DECRYPT = "解密/校验失败(密钥不符或被篡改): "

# Each case: the envelope, the challenge of the beat that receives it, the vendor token the
# gateway holds, and either the error text (whole, or its start when it ends with ": ") or
# nothing (opened).
cases = [
    {"name": "full", "env": full_env},
    {"name": "dm only needs no token", "env": envelope(payload(dm=DM)), "token": ""},
    {"name": "forged signature", "env": envelope(payload(dm=DM), key=stranger), "err": SIG_FAIL},
    {"name": "signature of another payload",
     "env": envelope(payload(dm=DM)).split(".")[0] + "." + envelope(payload(rj=RJ)).split(".")[1],
     "err": SIG_FAIL},
    {"name": "reformatted payload", "env": reformatted, "err": SIG_FAIL},
    {"name": "another gateway id", "env": envelope(payload(id="GW-OTHER", dm=DM)),
     "err": "信封目标 id=\"GW-OTHER\" 非本网关(防跨网关重放)"},
    {"name": "gateway id differs in case", "env": envelope(payload(id="gw-test-01", dm=DM)),
     "err": "信封目标 id=\"gw-test-01\" 非本网关(防跨网关重放)"},
    {"name": "version 2", "env": envelope(payload(v=2, dm=DM)), "err": "信封版本 2 不支持"},
    {"name": "no version", "env": envelope({"id": GATEWAY, "cn": CHALLENGE}), "err": "信封版本 0 不支持"},
    {"name": "replayed at the next beat", "env": full_env, "challenge": NEXT_CHALLENGE, "err": CN_FAIL},
    {"name": "beat without a challenge", "env": full_env, "challenge": "", "err": CN_FAIL},
    {"name": "padded payload half", "env": padded_payload, "err": "载荷 base64 非法: "},
    {"name": "padded signature half", "env": padded_sig, "err": "签名 base64 非法: "},
    {"name": "standard alphabet", "env": std_alphabet, "err": "载荷 base64 非法: "},
    {"name": "no dot", "env": full_env.replace(".", ""), "err": "信封格式错误(缺 . 分隔)"},
    {"name": "dot first", "env": "." + full_env.split(".")[1], "err": "信封格式错误(缺 . 分隔)"},
    {"name": "dot last", "env": full_env.split(".")[0] + ".", "err": "信封格式错误(缺 . 分隔)"},
    {"name": "second dot", "env": full_env + ".x", "err": "签名 base64 非法: "},
    {"name": "16-byte nonce", "env": envelope(payload(rp=blob(RP_LABEL, b"pw", bytes(16)))),
     "err": "nonce 长度 16 非法"},
    {"name": "unpadded nonce", "env": envelope(payload(rp=unpadded_nonce)), "err": "nonce 非法: "},
    {"name": "unpadded ciphertext", "env": envelope(payload(rp=unpadded_ct)), "err": "密文非法: "},
    {"name": "blob sealed for another gateway id",
     "env": envelope(payload(rp=blob(RP_LABEL, b"pw", NONCE1, aad="GW-OTHER"))), "err": DECRYPT},
    {"name": "blob under another token",
     "env": envelope(payload(rp=blob(RP_LABEL, b"pw", NONCE1, token="other-token"))), "err": DECRYPT},
    {"name": "password blob under the remote-assist label",
     "env": envelope(payload(rp=blob(RA_LABEL, b"pw", NONCE1))), "err": DECRYPT},
    {"name": "password without a token", "env": full_env, "token": "",
     "err": "信封含加密密码但本机未配 vendor_token,无法解密"},
    {"name": "remote assist without a token",
     "env": envelope(payload(ra=blob(RA_LABEL, json.dumps(RA_ORDER).encode(), NONCE2), dm=DM)),
     "token": "", "err": "信封含远程协助授权但本机未配 vendor_token,无法解密"},
    {"name": "remote assist under the password label",
     "env": envelope(payload(ra=blob(RP_LABEL, json.dumps(RA_ORDER).encode(), NONCE2))),
     "err": "远程协助授权" + DECRYPT},
    {"name": "remote assist that is not JSON",
     "env": envelope(payload(ra=blob(RA_LABEL, b"code=1", NONCE2))), "err": "远程协助授权解析失败: "},
    {"name": "payload not JSON", "env": envelope(b"{\"v\":1,"), "err": "载荷解析失败: "},
    {"name": "payload a list", "env": envelope(b"[1]"), "err": "载荷解析失败: "},
    {"name": "version as text", "env": envelope(payload(v="1")), "err": "载荷解析失败: "},
    {"name": "device table of the wrong type", "env": envelope(payload(dm={"rev": 1, "items": [{"sn": 5}]})),
     "err": "载荷解析失败: "},
    {"name": "job of the wrong type", "env": envelope(payload(rj=["job"])), "err": "载荷解析失败: "},
    {"name": "restore list item of the wrong type",
     "env": envelope(payload(lr={"rev": 1, "items": [{"bed": 12}]})), "err": "载荷解析失败: "},
]
for c in cases:
    c.setdefault("challenge", CHALLENGE)
    c.setdefault("token", TOKEN)
    c.setdefault("err", None)

out = {
    "gateway_id": GATEWAY,
    "pubkey": pub_hex(vendor),
    "stranger_pubkey": pub_hex(stranger),
    "cases": cases,
    "full": {"password": PASSWORD, "ra": RA_ORDER, "dm": DM, "rj": RJ, "lr": LR},
    # deriveKey and openBlob on their own.
    "derive": {"token": TOKEN, "label": RP_LABEL.decode(), "key": blob_key(RP_LABEL).hex()},
}
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "control_vectors.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=1)
    f.write("\n")
print(path)
