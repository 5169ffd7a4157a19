// 概览: counters, forwarding and vendor-link state, clock, gateway address, the forward history
// chart and the latest report of every box.

const OV_CHART_MINUTES = 60;
const OV_CHART_BUCKETS = 30;

// Counts the forward events of the last `minutes` before `now` into `buckets` equal slots, oldest
// first. A ring that is full (`cap` events) has lost everything older than its oldest event, so
// the slots before that time are reported as not covered rather than as quiet.
function ovBuckets(success, failed, cap, now, minutes, buckets) {
  const span = minutes * 60;
  const width = span / buckets;
  const start = now - span;
  const slots = [];
  for (let i = 0; i < buckets; i++) slots.push({from: start + i * width, ok: 0, fail: 0, covered: true});
  let coveredFrom = start;
  for (const ring of [success, failed]) {
    if (cap > 0 && ring.length >= cap) {
      let oldest = Infinity;
      for (const ev of ring) if (typeof ev.at === "number" && ev.at < oldest) oldest = ev.at;
      if (oldest > coveredFrom) coveredFrom = oldest;
    }
  }
  const put = (ring, key) => {
    for (const ev of ring) {
      if (typeof ev.at !== "number" || ev.at < start || ev.at > now) continue;
      const i = Math.min(buckets - 1, Math.floor((ev.at - start) / width));
      slots[i][key]++;
    }
  };
  put(success, "ok");
  put(failed, "fail");
  for (const s of slots) if (s.from + width <= coveredFrom) s.covered = false;
  return slots;
}

function ovChart(hist, now) {
  const success = Array.isArray(hist.success) ? hist.success : [];
  const failed = Array.isArray(hist.failed) ? hist.failed : [];
  const slots = ovBuckets(success, failed, num(hist.cap), now, OV_CHART_MINUTES, OV_CHART_BUCKETS);
  // About as wide as the card on a ward PC, so the labels keep roughly the page's text size.
  const W = 1000, H = 200, padL = 36, padB = 22, padT = 8;
  const plotW = W - padL - 4, plotH = H - padB - padT;
  let max = 1;
  for (const s of slots) max = Math.max(max, s.ok + s.fail);
  const bw = plotW / slots.length;
  const svg = svgEl("svg", {viewBox: "0 0 " + W + " " + H, role: "img"});
  svg.appendChild(svgEl("title", {}, "最近一小时上报医院次数"));
  // Axis and a top grid line with the scale.
  svg.appendChild(svgEl("line", {x1: padL, y1: padT + plotH, x2: W - 4, y2: padT + plotH, stroke: "#c3cbd3"}));
  svg.appendChild(svgEl("line", {x1: padL, y1: padT, x2: W - 4, y2: padT, stroke: "#eef0f2"}));
  svg.appendChild(svgEl("text", {x: padL - 4, y: padT + 4, "text-anchor": "end", "font-size": 11, fill: "#6b7785"}, max));
  svg.appendChild(svgEl("text", {x: padL - 4, y: padT + plotH, "text-anchor": "end", "font-size": 11, fill: "#6b7785"}, 0));
  slots.forEach((s, i) => {
    const x = padL + i * bw + 1;
    if (!s.covered) {
      svg.appendChild(svgEl("rect", {x: x, y: padT, width: bw - 2, height: plotH, fill: "#f1f3f5"}));
      return;
    }
    const hOk = plotH * s.ok / max;
    const hFail = plotH * s.fail / max;
    const y0 = padT + plotH;
    if (s.ok) {
      const r = svgEl("rect", {x: x, y: y0 - hOk, width: bw - 2, height: hOk, fill: "#2f9e5b"});
      r.appendChild(svgEl("title", {}, fmtTime(s.from).slice(11, 16) + " 成功 " + s.ok + " 次"));
      svg.appendChild(r);
    }
    if (s.fail) {
      const r = svgEl("rect", {x: x, y: y0 - hOk - hFail, width: bw - 2, height: hFail, fill: "#d64545"});
      r.appendChild(svgEl("title", {}, fmtTime(s.from).slice(11, 16) + " 失败 " + s.fail + " 次"));
      svg.appendChild(r);
    }
  });
  for (let i = 0; i <= 6; i++) {
    const x = padL + plotW * i / 6;
    const label = i === 6 ? "现在" : "-" + (OV_CHART_MINUTES - i * OV_CHART_MINUTES / 6) + "分";
    svg.appendChild(svgEl("text", {x: x, y: H - 6, "text-anchor": i === 0 ? "start" : i === 6 ? "end" : "middle",
                                   "font-size": 11, fill: "#6b7785"}, label));
  }
  let okN = 0, failN = 0, gap = false;
  for (const s of slots) {
    okN += s.ok;
    failN += s.fail;
    if (!s.covered) gap = true;
  }
  return el("div", {className: "chart"},
    el("div", {className: "legend"},
      el("span", null, el("i", {style: "background:#2f9e5b"}), "成功 " + okN),
      el("span", null, el("i", {style: "background:#d64545"}), "失败 " + failN),
      gap ? el("span", null, el("i", {style: "background:#f1f3f5;border:1px solid #c3cbd3"}), "更早的记录已滚出(只保留最近 " + num(hist.cap) + " 次)") : null),
    svg);
}

function ovCounter(label, value, cls) {
  return el("div", {className: "counter" + (cls ? " " + cls : "")},
    el("div", {className: "num", text: value}), el("div", {className: "lbl", text: label}));
}

function ovKV(rows) {
  const dl = el("dl", {className: "kv"});
  for (const r of rows) {
    if (!r) continue;
    dl.appendChild(el("dt", {text: r[0]}));
    dl.appendChild(el("dd", r[2] ? {className: r[2]} : null, r[1]));
  }
  return dl;
}

// Forwarding to the hospital platform as one line of state and its details.
function ovForwardState(st) {
  const now = num(st.now);
  let state, cls;
  if (!st.hospital_url) {
    state = "未配置医院地址,数据暂存在队列中";
    cls = "warn-text";
  } else if (st.last_forward_err) {
    state = "上报出错";
    cls = "err-text";
  } else if (st.last_success_at) {
    state = "正常";
    cls = "ok-text";
  } else {
    state = "尚未上报";
    cls = "muted";
  }
  const lat = st.forward_latency;
  const rl = st.rate_limit;
  return el("div", {className: "card"}, el("h3", {text: "上报医院"}), ovKV([
    ["状态", state, cls],
    ["医院地址", st.hospital_url || "未配置"],
    ["接口适配", st.adapter || "—"],
    ["最近成功", st.last_success_at ? fmtTime(st.last_success_at) + "(" + fmtAgo(st.last_success_at, now) + ")" : "从未"],
    st.last_forward_err ? ["最近错误", st.last_forward_err + "(" + fmtTime(st.last_forward_at) + ")", "err-text"] : null,
    lat && typeof lat === "object" ? ["耗时", "中位 " + num(lat.p50_ms) + " 毫秒,95% 在 " + num(lat.p95_ms) +
                                      " 毫秒内,最长 " + num(lat.max_ms) + " 毫秒(近 " + num(lat.n) + " 次)"] : null,
    ["并发", String(num(st.forward_conc) || 1)],
    rl && typeof rl === "object" ? ["限速", "每秒 " + num(rl.rate_per_sec) + " 次,排队等待共 " + num(rl.waited_ms) + " 毫秒"] : null,
    ["设备状态上报", "成功 " + num(st.status_report_ok) + " 次,失败 " + num(st.status_report_fail) + " 次" +
                    (st.status_report_err ? ",最近错误:" + st.status_report_err : ""),
     st.status_report_err ? "warn-text" : ""],
  ]));
}

function ovVendorState(st) {
  const now = num(st.now);
  const hb = String(st.heartbeat_status || "");
  let state, cls;
  if (!hb) {
    state = "尚未连接";
    cls = "muted";
  } else if (hb.indexOf("HTTP 2") === 0) {
    state = "在线";
    cls = "ok-text";
  } else {
    state = "异常";
    cls = "err-text";
  }
  const clock = st.clock && typeof st.clock === "object" ? st.clock : null;
  let clockText = null;
  if (clock) {
    clockText = clock.synced
      ? ["时钟偏差", (num(clock.offset_ms) > 0 ? "+" : "") + num(clock.offset_ms) + " 毫秒(往返 " + num(clock.rtt_ms) +
         " 毫秒,校准于 " + fmtTime(clock.synced_at) + ")", Math.abs(num(clock.offset_ms)) > 60000 ? "warn-text" : ""]
      : ["时钟偏差", "尚未与厂家云对时", "muted"];
  }
  return el("div", {className: "card"}, el("h3", {text: "厂家云连接"}), ovKV([
    ["状态", state, cls],
    ["厂家服务器", st.vendor_server || "未配置"],
    ["最近心跳", hb ? hb + "(" + fmtAgo(st.heartbeat_at, now) + ")" : "—"],
    st.ops_report_status ? ["运行报告", st.ops_report_status + "(" + fmtAgo(st.ops_report_at, now) + ")"] : null,
    st.cloud_status ? ["盒子升级检查", st.cloud_status + "(" + fmtAgo(st.cloud_at, now) + ")"] : null,
    clockText,
  ]));
}

// Banners for what needs the operator: data dropped, disk trouble, a running relocation.
function ovBanners(st) {
  const out = [];
  const q = st.queue || {};
  if (num(q.dropped) > 0) {
    out.push(el("div", {className: "banner bad",
      text: "队列超过容量上限,已丢弃最早的 " + num(q.dropped) + " 条未发数据。请检查医院接口或扩大磁盘空间。"}));
  }
  const ing = st.ingest || {};
  if (ing.disk_err) out.push(el("div", {className: "banner bad", text: "读取队列磁盘空间失败:" + ing.disk_err}));
  if (ing.spill_err || st.spill_err) out.push(el("div", {className: "banner bad", text: "备用队列目录异常:" + (ing.spill_err || st.spill_err)}));
  if (ing.spill_dir && ing.spill_need_reenable) {
    out.push(el("div", {className: "banner", text: "备用队列目录 " + ing.spill_dir + " 当前未启用,主队列磁盘写满时数据无处暂存。"}));
  }
  const rel = st.relocate;
  if (rel && typeof rel === "object" && rel.target) {
    out.push(el("div", {className: "banner",
      text: "正在迁址:全院盒子改指 " + rel.target + ",已改好 " + num(rel.url_ok) + " / " + num(rel.total) + " 台"}));
  }
  return out;
}

function ovAddress(st) {
  const ips = Array.isArray(st.local_ips) ? st.local_ips.filter((x) => typeof x === "string") : [];
  if (!ips.length && !st.listen_port) return null;
  const port = st.listen_port ? ":" + st.listen_port : "";
  return ["网关地址", ips.length ? ips.map((ip) => ip + port).join("  ") : "端口 " + st.listen_port];
}

function ovGateway(st) {
  const ing = st.ingest || {};
  return el("div", {className: "card"}, el("h3", {text: "本机"}), ovKV([
    ["版本", st.version || "—"],
    ["网关编号", st.gateway_id || "未设置"],
    st.inst_name || st.inst_id ? ["医院", (st.inst_name || "") + (st.inst_id ? "(" + st.inst_id + ")" : "")] : null,
    ovAddress(st),
    ing.queue_dir ? ["队列目录", ing.queue_dir] : null,
    typeof ing.disk_free_bytes === "number"
      ? ["磁盘剩余", fmtBytes(ing.disk_free_bytes) + " / " + fmtBytes(ing.disk_total_bytes),
         ing.disk_free_bytes < 1 << 30 ? "warn-text" : ""] : null,
    ["接收请求", "成功 " + num(ing.ok) + " 次,拒绝 " + num(ing.fail) + " 次" + (ing.last_err ? ",最近:" + ing.last_err : "")],
  ]));
}

// Latest report of every box the gateway heard from since it started, most recent first.
function ovReports(st) {
  const now = num(st.now);
  const rows = (Array.isArray(st.devices) ? st.devices : []).slice();
  rows.sort((a, b) => num(b.last_at) - num(a.last_at));
  const card = el("div", {className: "card"}, el("h3", {text: "各设备最近上报"}));
  if (!rows.length) {
    card.appendChild(el("p", {className: "muted", text: "网关启动以来还没有收到任何设备的数据。"}));
    return card;
  }
  const body = el("tbody");
  for (const d of rows) {
    const stale = now - num(d.last_at) > 900;
    body.appendChild(el("tr", null,
      el("td", {text: String(d.dev || "")}),
      el("td", stale ? {className: "muted"} : null, fmtAgo(d.last_at, now)),
      el("td", {text: fmtTime(d.last_at)}),
      el("td", {text: d.last_ts ? String(d.last_ts) : "—"})));
  }
  card.appendChild(el("table", {className: "grid"},
    el("thead", null, el("tr", null, el("th", {text: "设备"}), el("th", {text: "距今"}),
                          el("th", {text: "收到时间"}), el("th", {text: "机器时间"}))),
    body));
  return card;
}

async function renderOverview(sec, isCurrent) {
  const [stRes, histRes] = await Promise.all([api("/status"), api("/api/forward/history")]);
  if (!isCurrent()) return;
  if (stRes.status !== 200) {
    replaceKids(sec, el("div", {className: "banner bad", text: failText(stRes, "读取网关状态失败")}));
    return;
  }
  const st = stRes.body;
  noteStatus(st);
  const q = st.queue || {};
  const counters = el("div", {className: "counters"},
    ovCounter("待发队列", num(q.backlog), num(q.backlog) > 1000 ? "warn" : ""),
    ovCounter("已激活设备", num(st.activated_count)),
    ovCounter("待激活设备", num(st.pending_count), num(st.pending_count) ? "warn" : ""),
    ovCounter("已接收", num(st.received)),
    ovCounter("已上报", num(st.forwarded_ok)),
    ovCounter("上报失败", num(st.forward_fail), num(st.forward_fail) ? "bad" : ""),
    ovCounter("无法投递已跳过", num(st.poison_skipped), num(st.poison_skipped) ? "warn" : ""),
    ovCounter("超容量丢弃", num(q.dropped), num(q.dropped) ? "bad" : ""));
  let chart;
  if (histRes.status === 403) {
    chart = el("p", {className: "muted", text: "登录后可查看上报记录。"});
    sessionLost();
  } else if (histRes.status !== 200 || !histRes.body.ok) {
    chart = el("p", {className: "err-text", text: failText(histRes, "读取上报记录失败")});
  } else {
    chart = ovChart(histRes.body, num(st.now) || Date.now() / 1000);
  }
  replaceKids(sec, [
    ovBanners(st),
    counters,
    el("div", {className: "two"}, ovForwardState(st), ovVendorState(st)),
    el("div", {className: "card"}, el("h3", {text: "最近一小时上报医院"}), chart),
    el("div", {className: "two"}, ovReports(st), ovGateway(st)),
  ]);
}

defineTab("ov", {render: renderOverview, every: 5000});
