-- wrk script: posts pre-signed YooMoney notifications, each body once: a warm-up, then the
-- measured load, on the same keep-alive connections.
--
-- Run it with as many threads as connections (wrk -t N -c N): each thread then owns one
-- connection, so its request() and response() calls alternate and the latency of each request is
-- measured here, exactly, without wrk's own correction of its histogram.
--
-- Arguments (after `--`): start (CLOCK_MONOTONIC seconds: connections open before it, requests go
-- from it on), warm-up seconds, measured seconds, the bodies file (one urlencoded body a line),
-- the slices file (one line per thread: byte offset and count of its bodies), and optionally the
-- pace: requests per second for all threads together (0 or absent: each thread sends its next
-- request as soon as the last answer is in). Paced threads keep a fixed schedule, spread evenly
-- over the interval, and catch up after a slow answer. Each thread posts only its own slice, so
-- no operation_id repeats. A request counts in the phase it was sent in.
-- After the measured seconds a thread sends nothing more and stops once its last answer is in;
-- wrk's -d must leave time for that. done() prints one line: BENCH_RESULT and JSON.

local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock_id, bench_timespec *tp);
unsigned long pthread_self(void);
]]
local CLOCK_MONOTONIC = 1
local ts = ffi.new("bench_timespec")

local function now()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
end

-- Latency bucket in microseconds: exact below 1 ms, three significant digits above.
local function bucket(us)
  if us < 1000 then
    return math.floor(us)
  end
  local step = 10 ^ (math.floor(math.log10(us)) - 2)
  return math.floor(us / step) * step
end

local threads = {}

function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

function init(args)
  start_at = assert(tonumber(args[1]), "first argument: start time")
  measure_at = start_at + assert(tonumber(args[2]), "second argument: warm-up seconds")
  deadline = measure_at + assert(tonumber(args[3]), "third argument: measured seconds")
  local bodies_path, slices_path = args[4], args[5]

  local offset, count
  local line_no = 0
  for line in io.lines(slices_path) do
    if line_no == tid then
      offset, count = line:match("^(%d+) (%d+)$")
    end
    line_no = line_no + 1
  end
  assert(offset, "no slice for thread " .. tid)
  -- one slice per thread, so the lines tell how many threads share the pace
  local rate = tonumber(args[6] or "0") or 0
  interval = rate > 0 and line_no / rate or 0
  first_due = start_at + interval * tid / line_no
  scheduled = 0
  bodies = assert(io.open(bodies_path, "rb"))
  bodies:seek("set", tonumber(offset))
  remaining = tonumber(count)

  local host = wrk.headers["Host"]
  head = "POST " .. wrk.path .. " HTTP/1.1\r\nHost: " .. host ..
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
  probe = "GET /healthz HTTP/1.1\r\nHost: " .. host .. "\r\n\r\n"
  -- wrk calls request() once from the main thread to check what it returns; that call must not
  -- take a body.
  main_thread = ffi.C.pthread_self()

  -- per phase: 1 warm-up, 2 measured
  sent = { 0, 0 }      -- notifications written
  ok = { 0, 0 }        -- answered 200
  other = { 0, 0 }     -- answered with another status
  codes = {}           -- status -> count, for the other statuses
  latency = {}         -- bucket (us) -> count, measured phase only
  exhausted = 0        -- 1 when the slice ran out before the deadline
  spilled = 0          -- requests made with no body left; they spoil the count of credits
  started, phase = 0, 1
end

function delay()
  local t = now()
  local due = start_at
  if interval > 0 then
    due = first_due + scheduled * interval
    if due >= deadline then
      -- the last answer is in and the schedule has ended: nothing more to send
      wrk.thread:stop()
      return 1000
    end
  end
  if t < due then
    return math.ceil((due - t) * 1000)
  end
  return 0
end

function request()
  if ffi.C.pthread_self() == main_thread then
    return probe
  end
  local body = remaining > 0 and bodies:read("*l")
  if not body then
    -- only after a reconnect with the slice used up; a 200 to this must not count as a credit
    spilled = spilled + 1
    return probe
  end
  remaining = remaining - 1
  scheduled = scheduled + 1
  started = now()
  phase = started < measure_at and 1 or 2
  sent[phase] = sent[phase] + 1
  return head .. #body .. "\r\n\r\n" .. body
end

function response(status, headers, body)
  local t = now()
  if phase == 2 then
    local b = bucket((t - started) * 1e6)
    latency[b] = (latency[b] or 0) + 1
  end
  if status == 200 then
    ok[phase] = ok[phase] + 1
  else
    other[phase] = other[phase] + 1
    codes[status] = (codes[status] or 0) + 1
  end
  if t >= deadline then
    wrk.thread:stop()
  elseif remaining == 0 then
    exhausted = 1
    wrk.thread:stop()
  end
end

local function add_into(into, from)
  for k, n in pairs(from) do
    into[k] = (into[k] or 0) + n
  end
end

local function pairs_json(t, fmt)
  local parts = {}
  for k, n in pairs(t) do
    table.insert(parts, string.format(fmt, k, n))
  end
  return table.concat(parts, ",")
end

function done(summary, _, _)
  local total = { sent = {}, ok = {}, other = {}, codes = {}, latency = {} }
  local exhausted_all, spilled_all = 0, 0
  for _, thread in ipairs(threads) do
    for key, into in pairs(total) do
      add_into(into, thread:get(key))
    end
    exhausted_all = exhausted_all + thread:get("exhausted")
    spilled_all = spilled_all + thread:get("spilled")
  end
  local function phase(i)
    return string.format('{"sent":%d,"ok":%d,"other":%d}', total.sent[i] or 0,
      total.ok[i] or 0, total.other[i] or 0)
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH_RESULT {"warmup":%s,"measured":%s,"codes":{%s},"exhausted":%d,"spilled":%d,' ..
    '"errors":{"connect":%d,"read":%d,"write":%d,"timeout":%d},"latency_us":[%s]}\n',
    phase(1), phase(2), pairs_json(total.codes, '"%d":%d'), exhausted_all, spilled_all,
    e.connect, e.read, e.write, e.timeout, pairs_json(total.latency, "[%d,%d]")))
end
