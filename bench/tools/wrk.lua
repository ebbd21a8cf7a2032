-- wrk script for the throughput table: method, body and session cookie from the
-- environment, a machine-readable summary line with the latency percentiles at the end.
--   WRK_METHOD   GET (default) or POST
--   WRK_BODY     request body (URL-encoded form) for POST
--   WRK_COOKIE   Cookie header value, e.g. the instructor's session
--   WRK_PATHS    comma-separated paths sent in turn instead of the URL's path
local method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
local cookie = os.getenv("WRK_COOKIE")
local paths = os.getenv("WRK_PATHS")

wrk.method = method
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
if cookie and cookie ~= "" then
  wrk.headers["Cookie"] = cookie
end

local requests = {}
if paths and paths ~= "" then
  for p in string.gmatch(paths, "[^,]+") do
    table.insert(requests, wrk.format(nil, p))
  end
end

local turn = 0
if #requests > 0 then
  request = function()
    turn = turn % #requests + 1
    return requests[turn]
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRKRESULT requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end
