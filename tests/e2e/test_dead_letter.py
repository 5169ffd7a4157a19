"""The dead-letter file through the real binary: a record the platform keeps rejecting is set
aside, listed with the platform's answer, and once the platform accepts it again, put back into
the queue marked as a replay: it reaches the platform exactly once, however often the operator
clicks, also after a restart. Both routes need a session."""

import json
import time

import pytest

from conftest import api, api_login, free_port, post_ingest, wait_for_count

PASS = "dl-pass-3"
TOKEN = "box-token"
TS = "2026-12-16T08:30:00+08:00"
NOT_LOGGED_IN = {"msg": "未登录或会话已过期,请先登录", "ok": False}
# The forwarder's waits shortened, so twenty rejections take moments.
ENV = {"NERIN_FWD_WAIT_DIVISOR": "1000", "no_proxy": "*", "NO_PROXY": "*"}
REJECT_BAD = {"match": {"body_contains": '"id":"bad"'},
              "reply": {"status": 400, "body": "bad record"}}


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def rec(rid):
    return {"id": rid, "dev": "dev-1", "type": "bp", "ts": TS, "bts": TS,
            "data": {"note": "<b>&", "sys": 120}}


@pytest.fixture
def dl_gateway(start_gateway, write_config, workdir, fake_platform):
    """start() -> (process, port, cookie): passthrough to the fake, with a console password;
    started again on the same port and files by a second call."""
    port = free_port()
    cfg = write_config({"listen": "127.0.0.1:%d" % port, "admin_pass": PASS, "token": TOKEN,
                        "mapping_file": str(workdir / "mapping.json"),
                        "hospital": {"adapter": "passthrough", "url": fake_platform.url,
                                     "rate_limit_max": -1, "timeout_sec": 5}})

    def start():
        gp = start_gateway("-c", cfg, env=ENV)
        gp.wait_for_line("启动:监听")
        return gp, port, api_login(port, PASS)

    return start


def sent_records(fake):
    out = []
    for r in fake.requests():
        out.extend(json.loads(r["body"])["batch"])
    return out


def test_poison_record_is_listed_and_requeued_once(dl_gateway, fake_platform):
    fake = fake_platform
    fake.script(rules=[REJECT_BAD])
    gp, port, cookie = dl_gateway()
    bad = rec("bad")
    # Alone in its batch, so the platform's refusal is pinned on it.
    status, body = post_ingest(port, "dev-1", [bad], token=TOKEN)
    assert status == 200, body
    gp.wait_for_line("毒记录:同一条被医院连续拒绝 20 次(HTTP 400: bad record)", timeout=30)

    # Without a session neither route answers.
    assert api(port, "GET", "/api/dead-letter")[:2] == (403, NOT_LOGGED_IN)
    assert api(port, "POST", "/api/dead-letter/requeue", {"ids": ["1-1-00000000"]})[:2] == (
        403, NOT_LOGGED_IN)

    status, listing, _ = api(port, "GET", "/api/dead-letter", cookie=cookie)
    assert status == 200, listing
    assert (listing["ok"], listing["total"], listing["bad_lines"]) == (True, 1, 0), listing
    entry = listing["entries"][0]
    assert entry["dev"] == "dev-1" and entry["err"] == "HTTP 400: bad record"
    assert entry["record"] == compact(bad)  # the queue line as text, as the box sent it
    assert entry["requeued"] is False and abs(entry["at"] - time.time()) < 60
    dead_id = entry["id"]

    # The operator fixed the cause: the platform takes the record now.
    fake.script(rules=[])
    fake.clear()
    status, ans, _ = api(port, "POST", "/api/dead-letter/requeue", {"ids": [dead_id]}, cookie)
    assert status == 200 and ans["ok"] is True and ans["requeued"] == 1, ans
    assert (ans["already"], ans["unknown"], ans["invalid"]) == ([], [], [])
    wait_for_count(gp, "死信:重新入队 1 条,跳过 0 条(操作 IP 127.0.0.1)", 1)
    assert fake.wait_for(lambda f: len(f.requests()) >= 1, 15)

    # A second click (and one after a restart) sends nothing more.
    status, again, _ = api(port, "POST", "/api/dead-letter/requeue", {"ids": [dead_id]}, cookie)
    assert status == 200 and again["ok"] is False and again["already"] == [dead_id], again
    assert gp.stop() == 0
    gp, port, cookie = dl_gateway()
    status, again, _ = api(port, "POST", "/api/dead-letter/requeue", {"ids": [dead_id]}, cookie)
    assert again["ok"] is False and again["already"] == [dead_id], again
    entry = api(port, "GET", "/api/dead-letter", cookie=cookie)[1]["entries"][0]
    assert entry["id"] == dead_id and entry["requeued"] is True
    time.sleep(1.0)  # idle forward cycles: anything queued twice would have gone by now
    assert sent_records(fake) == [dict(bad, rp=1)]
