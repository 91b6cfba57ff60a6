-- wrk script of the downlink row: every request PUTs one NGAP message as {"n2_data":"<hex>"}
-- to /nplugin-dr/v1/<association>/0, going round the associations given on the command line:
--   wrk ... URL -- HEX ASSOC_ID [ASSOC_ID...]
-- The requests are built once per thread, so the script costs the same for every server.

local requests = {}
local next_request = 0

function init(args)
  local body = '{"n2_data":"' .. args[1] .. '"}'
  for i = 2, #args do
    local path = "/nplugin-dr/v1/" .. args[i] .. "/0"
    requests[#requests + 1] = wrk.format("PUT", path, { ["Content-Type"] = "application/json" }, body)
  end
  if #requests == 0 then
    error("downlink_put.lua: give the hex text and at least one association id after --")
  end
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

-- One line the bench reads back: totals of this run.
function done(summary, latency, requests_seen)
  local e = summary.errors
  io.write(string.format("requests=%d duration_us=%d non2xx=%d socket_errors=%d\n",
    summary.requests, summary.duration, e.status, e.connect + e.read + e.write + e.timeout))
end
