"""/metrics through the real binary: the Prometheus text page is open like /status, reads as
valid exposition text, and its counters follow readings from /ingest to the fake platform, with
the latency histogram counting exactly the posts the platform answered."""

import http.client
import math
import re
import time

import pytest

from conftest import FakePlatform, free_port, post_ingest

TOKEN = "box-token"
PASS = "s3cret-pass"
TS = "2026-12-16T08:30:00+08:00"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# Forwarder waits shortened: the back-off after the scripted outage is 1 ms instead of 1 s.
FAST_WAITS = {"NERIN_FWD_WAIT_DIVISOR": "1000", "no_proxy": "*", "NO_PROXY": "*"}

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE_RE = re.compile(r"^(%s)(?:\{(%s(?:,%s)*)\})? (\S+)$" % (NAME, LABEL, LABEL))
LABEL_RE = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')


def unescape(v):
    return re.sub(r'\\([\\"n])', lambda m: "\n" if m.group(1) == "n" else m.group(1), v)


def parse_page(text):
    """Reads a 0.0.4 text page written independently of the gateway's code; asserts the grammar
    and the family rules on the way. Returns {family: {"type", "samples": [(name, labels, value)]}}."""
    assert text.endswith("\n")
    fams, order = {}, []
    current = None
    for line in text[:-1].split("\n"):
        m = re.match(r"^# (HELP|TYPE) (%s) (.*)$" % NAME, line)
        if m:
            kind, name, arg = m.groups()
            fam = fams.setdefault(name, {"type": None, "help": None, "samples": []})
            if name != current:
                assert name not in order, "metadata of %s after its samples" % name
                current = name
                order.append(name)
            if kind == "TYPE":
                assert fam["type"] is None and not fam["samples"], line
                assert arg in ("counter", "gauge", "histogram", "summary", "untyped"), line
                if arg == "counter":
                    assert name.endswith("_total"), line
                fam["type"] = arg
            else:
                assert fam["help"] is None and arg, line
                fam["help"] = arg
            continue
        m = SAMPLE_RE.match(line)
        assert m, "not a sample line: %r" % line
        name, labels_text, value = m.groups()
        labels = {k: unescape(v) for k, v in LABEL_RE.findall(labels_text or "")}
        base = name
        for suffix in ("_bucket", "_sum", "_count"):
            if name.endswith(suffix) and fams.get(name[: -len(suffix)], {}).get("type") == "histogram":
                base = name[: -len(suffix)]
        assert base == current, "sample %s outside its family block" % name
        assert fams[base]["type"], "sample %s without TYPE" % name
        fams[base]["samples"].append((name, labels, float(value)))
    for name, fam in fams.items():
        if fam["type"] != "histogram":
            continue
        buckets = [(float(l["le"]), v) for n, l, v in fam["samples"] if n == name + "_bucket"]
        assert buckets and math.isinf(buckets[-1][0]), name
        assert [b for b, _ in buckets] == sorted(b for b, _ in buckets), name
        assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:])), "%s not cumulative" % name
        (count,) = [v for n, _, v in fam["samples"] if n == name + "_count"]
        assert count == buckets[-1][1], name
        assert [v for n, _, v in fam["samples"] if n == name + "_sum"], name
    return fams


def value(fams, name, **labels):
    for fam in fams.values():
        for n, l, v in fam["samples"]:
            if n == name and l == labels:
                return v
    raise AssertionError("no sample %s%r" % (name, labels))


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read().decode("utf-8")
    finally:
        conn.close()


def scrape(port):
    status, ctype, text = get(port, "/metrics")
    assert (status, ctype) == (200, CONTENT_TYPE), text
    fams = parse_page(text)
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        return fams
    # A second, independent reader when Debian's python3-prometheus-client is installed.
    names = {f.name for f in text_string_to_metric_families(text)}
    assert "nerin_forward_latency_seconds" in names
    return fams


@pytest.fixture
def gateway(start_gateway, write_config):
    with FakePlatform() as fake:
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "token": TOKEN, "admin_pass": PASS,
               "hospital": {"url": fake.url + "/up", "adapter": "passthrough", "batch_max": 3,
                            "rate_limit_max": -1, "status_report_secs": -1, "timeout_sec": 5}}
        gp = start_gateway("-c", write_config(cfg), env=FAST_WAITS)
        gp.wait_for_line("启动:监听")
        yield gp, port, fake


def wait_metric(port, pred, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        fams = scrape(port)
        if pred(fams) or time.monotonic() >= deadline:
            return fams
        time.sleep(0.1)


def test_open_while_the_console_is_guarded_and_get_only(gateway):
    _, port, _ = gateway
    # A password is in force: the forward history wants a session, /metrics does not.
    assert get(port, "/api/forward/history")[0] == 403
    fams = scrape(port)
    assert value(fams, "nerin_adapter_info", adapter="passthrough") == 1
    assert value(fams, "nerin_forward_readings_total", adapter="passthrough") == 0
    assert value(fams, "nerin_forward_latency_seconds_count") == 0
    assert get(port, "/metrics", method="POST")[0] == 405


def test_counters_follow_readings_to_the_platform(gateway):
    _, port, fake = gateway
    # The platform is down for the first post, then accepts everything.
    fake.script(rules=[{"match": {}, "times": 1, "reply": {"status": 503, "body": "busy"}}])
    sent = 0
    for b in range(3):
        for dev in ("dev-A", "dev-B"):
            recs = [{"id": "%s-%d-%d" % (dev, b, i), "dev": dev, "type": "treat", "ts": TS, "bts": TS}
                    for i in range(2)]
            status, body = post_ingest(port, dev, recs, token=TOKEN)
            assert status == 200, body
            sent += len(recs)
    # One batch again: duplicates are received but not queued.
    status, _ = post_ingest(port, "dev-A", [{"id": "dev-A-0-0", "dev": "dev-A", "type": "treat",
                                             "ts": TS, "bts": TS}], token=TOKEN)
    assert status == 200

    fams = wait_metric(port, lambda f: value(f, "nerin_forward_readings_total",
                                             adapter="passthrough") >= sent)
    assert value(fams, "nerin_forward_readings_total", adapter="passthrough") == sent
    assert value(fams, "nerin_ingest_readings_received_total") == sent + 1
    assert value(fams, "nerin_ingest_readings_duplicate_total") == 1
    assert value(fams, "nerin_ingest_requests_accepted_total") == 7
    assert value(fams, "nerin_queue_written_total") == sent
    assert value(fams, "nerin_queue_consumed_total") == sent
    assert value(fams, "nerin_queue_backlog_readings") == 0
    assert value(fams, "nerin_forward_failures_total", adapter="passthrough") == 1
    assert value(fams, "nerin_registry_seen_boxes") == 2

    # Every post the platform received was answered (the 503 too) and timed once.
    reqs = fake.requests()
    assert len(reqs) >= 5  # 12 readings in batches of at most 3, plus the refused one
    assert value(fams, "nerin_forward_latency_seconds_count") == len(reqs)
    delivered = len(reqs) - 1
    assert value(fams, "nerin_forward_batches_total") == delivered
    total = value(fams, "nerin_forward_latency_seconds_sum")
    assert 0 < total < 5 * len(reqs)

    # Nothing moves without new readings: the counters are stable between scrapes.
    again = scrape(port)
    for name in ("nerin_forward_latency_seconds_count", "nerin_queue_written_total"):
        assert value(again, name) == value(fams, name)
