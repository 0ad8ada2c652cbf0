-- wrk script: sends every request in absolute form, as a proxy client does,
-- for the URLs given after "--" (in turn, when there are several), and prints
-- one machine-readable RESULT line: requests bytes duration_us p99_us, the
-- connect/read/write/status/timeout error counts, and p50_us.
local requests_text = {}
local next_index = 0

function init(args)
   for _, url in ipairs(args) do
      local hostport = url:match("^%a+://([^/]+)")
      requests_text[#requests_text + 1] = wrk.format("GET", url, { Host = hostport })
   end
end

function request()
   next_index = next_index % #requests_text + 1
   return requests_text[next_index]
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format("RESULT %d %d %d %d %d %d %d %d %d %d\n",
      summary.requests, summary.bytes, summary.duration, latency:percentile(99),
      e.connect, e.read, e.write, e.status, e.timeout, latency:percentile(50)))
end
