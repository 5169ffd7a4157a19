"""The console page as the gateway serves it: one self-contained page at "/" for any method,
nothing fetched from outside the gateway, and 404 for every path no route takes."""

import http.client
import re

import pytest

from conftest import free_port

# Anything that would make the browser fetch from another host: the hospital LAN has no
# internet, and the page must not depend on it.
EXTERNAL = re.compile(
    r"""(?:\b(?:src|href|action|poster|data)\s*=\s*["']?\s*(?:https?:)?//)"""
    r"""|(?:url\(\s*["']?\s*(?:https?:)?//)|(?:@import\s+["']?(?:https?:)?//)"""
    r"""|(?:\bimport\s*\(|\bimport\s+[^;]*\bfrom\s+["'](?:https?:)?//)""", re.I)


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


@pytest.fixture
def port(start_gateway, write_config):
    p = free_port()
    gp = start_gateway("-c", write_config({"listen": "127.0.0.1:%d" % p}))
    gp.wait_for_line("启动:监听")
    return p


def test_the_page_is_served_at_the_root_for_any_method(port):
    pages = set()
    for method in ("GET", "POST", "PUT", "DELETE"):
        status, ctype, body = request(port, method, "/", body=b"{}" if method != "GET" else None)
        assert (status, ctype) == (200, "text/html; charset=utf-8"), method
        pages.add(body)
    assert len(pages) == 1
    page = pages.pop().decode("utf-8")
    assert page.lstrip().lower().startswith("<!doctype html>")
    assert len(page.encode("utf-8")) < 350 * 1024
    assert not EXTERNAL.findall(page), EXTERNAL.findall(page)[:5]
    # The joined sources are all there: markup, one style and one script block.
    assert page.count("<style>") == 1 and page.count("<script>") == 1
    assert "<!--STYLE-->" not in page and "<!--SCRIPT-->" not in page
    for text in ("概览", "待激活设备", "只读模式", "请输入管理密码", "连接不上网关服务"):
        assert text in page, text


@pytest.mark.parametrize("path", ["/index.html", "/favicon.ico", "/api/nothing", "/%2e%2e/"])
def test_paths_no_route_takes_are_404(port, path):
    status, ctype, body = request(port, "GET", path)
    assert (status, body.rstrip(b"\n")) == (404, b"404 page not found"), path
    assert ctype.startswith("text/plain")
