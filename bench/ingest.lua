-- wrk script: every request posts a 10-record batch of realistic "treat" readings for one of
-- 64 devices, with ids that never repeat (so nothing is dropped as a duplicate).
local counter = 0
threads = 0
tid = 0  -- replaced in each thread by setup()

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

local function record(dev, n)
  return string.format(
    '{"id":"%s-%d","dev":"%s","type":"treat","ts":"2026-12-16T08:%02d:%02d+08:00",' ..
    '"bts":"2026-12-16T08:%02d:%02d+08:00","port":"/dev/ttyS1","data":{"state":"run",' ..
    '"bf":250,"uf":1.25,"vp":-120,"ap":-85,"tmp":36.6,"cond":14.1,"ufv":1830,"bv":0.0385,' ..
    '"mode":"HD","alarm":""}}',
    dev, n, dev, math.floor(n / 60) % 60, n % 60, math.floor(n / 60) % 60, n % 60)
end

function request()
  counter = counter + 1
  local dev = string.format("HD-%d-%02d", tid, counter % 32)
  local recs = {}
  for i = 1, 10 do
    recs[i] = record(dev, counter * 10 + i)
  end
  local body = '{"ver":"kb/44","dev":"' .. dev .. '","batch":[' .. table.concat(recs, ",") .. ']}'
  return wrk.format("POST", "/ingest", {
    ["Content-Type"] = "application/json",
    ["X-Device-Id"] = dev,
  }, body)
end

function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d seconds=%.2f rps=%.0f p50_ms=%.2f p99_ms=%.2f errors=%d non2xx=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end
