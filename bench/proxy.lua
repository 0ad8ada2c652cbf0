-- wrk script: sends every request in absolute form, as a proxy client does,
-- for the URL given after "--", and prints one machine-readable RESULT line:
-- requests bytes duration_us p99_us and the connect/read/write/status/timeout
-- error counts.
local request_text

function init(args)
   local url = args[1]
   local hostport = url:match("^%a+://([^/]+)")
   request_text = wrk.format("GET", url, { Host = hostport })
end

function request()
   return request_text
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format("RESULT %d %d %d %d %d %d %d %d %d\n",
      summary.requests, summary.bytes, summary.duration, latency:percentile(99),
      e.connect, e.read, e.write, e.status, e.timeout))
end
