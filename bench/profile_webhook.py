#!/usr/bin/python3
"""Where topup-bot's webhook time goes: the bot under the webhook load of bench/webhook_bench.py
(YooMoney notifications, --connections keep-alive connections, as fast as answered), sampled by
`perf record` (cpu-clock, DWARF call chains) for the measured seconds, with `perf trace` timing
its fdatasync and connect calls. Reported: CPU per thread and per credit, the top functions by
own samples, each thread's samples split by the step of the webhook path they belong to, and
the system calls per credit. Without a working perf, `valgrind --tool=callgrind` on a short,
light load gives the top functions instead."""

import argparse
import collections
import dataclasses
import json
import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.dont_write_bytecode = True
import webhook_bench as wb  # noqa: E402

# Steps of the webhook path, by the frames a sample's call chain holds; the first rule that
# matches names the step. Coroutine frames resume from the event loop, so a step is known by
# the operation in the chain (a response parser belongs to the Bot API client, a request parser
# to the webhook server).
STEPS = [
    ("store: WAL checkpoint", r"sqlite3WalCheckpoint|walCheckpoint|sqlite3PagerCheckpoint"),
    ("store: commit's fdatasync", r"fdatasync|do_fsync"),
    ("store: WAL writes at commit", r"sqlite3PagerCommitPhaseOne|walWriteToLog|pagerWalFrames"),
    ("store: the credit's INSERT and UPDATE", r"OperationJob<bool>::run|Statement::step"),
    ("store: BEGIN/SAVEPOINT/RELEASE/COMMIT text (sqlite3_exec)", r"sqlite::Database::exec"),
    ("store: job hand-over (queue, wake-up, completion post)",
     r"Writer::submit|Writer::next_batch|OperationJob<bool>::complete|futex|run_job"),
    ("Bot API sendMessage: new connection (resolve, socket, connect, close)",
     r"resolve_query_op|range_connect_op|reactive_socket_service_base::do_open|"
     r"__x64_sys_socket|__x64_sys_connect|__x64_sys_close|tcp_v4_connect|"
     r"reactive_socket_service_base::close|basic_resolver"),
    ("Bot API sendMessage: request, answer, JSON",
     r"host::http::Client|host::http::\(anonymous namespace\)::(attempt|exchange|connect)|"
     r"host::telegram::BotApi|payment_success_notifier|read_answer|"
     # a response read or a request written: the client's side of HTTP
     r"flat_buffer<std::allocator<char> >, false|"
     r"unlimited_rate_policy>, true, boost::beast::http::basic_string_body"),
    ("webhook: form decoding", r"host::http::parse_form|Request::post|boost::urls|FormData"),
    ("webhook: SHA-1 check", r"molvane::sha1_hex|string_to_hash|hashes_equal|SHA1|sha1_block"),
    ("webhook: handler's own work", r"molvane::yoomoney_webhook|render_float|parse_float"),
    ("HTTP server: request read and parse, answer write",
     r"host::http::Server|flat_buffer<std::allocator<char> >, true|"
     r"unlimited_rate_policy>, false, boost::beast::http::basic_string_body"),
    ("event loop, strands, allocation (unattributed)", r"."),
]


# What the bot names its threads (pthread_setname_np), and what the report calls them.
THREAD_ROLES = {"topup-store": "store thread", "topup-send": "message sender thread",
                "topup-checkpt": "checkpoint thread"}


def thread_roles(pid: int) -> dict[int, str]:
    roles = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        comm = (task / "comm").read_text().strip()
        roles[int(task.name)] = ("event loop thread" if int(task.name) == pid
                                 else THREAD_ROLES.get(comm, f"other thread ({comm})"))
    return roles


def thread_cpu(pid: int) -> dict[int, float]:
    tick = os.sysconf("SC_CLK_TCK")
    cpu = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        cpu[int(task.name)] = (int(fields[11]) + int(fields[12])) / tick
    return cpu


def classify(perf_data: Path, roles: dict[int, str]) -> dict:
    """Samples per thread and step, from `perf script`."""
    out = subprocess.run(["perf", "script", "-i", str(perf_data), "-F", "tid,ip,sym",
                          "--no-inline"], capture_output=True, text=True, timeout=600).stdout
    rules = [(name, re.compile(pattern)) for name, pattern in STEPS]
    counts: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    for block in out.split("\n\n"):
        lines = block.strip().splitlines()
        if not lines:
            continue
        try:
            tid = int(lines[0].split()[0])
        except (ValueError, IndexError):
            continue
        chain = "\n".join(lines[1:])
        role = roles.get(tid, "other threads")
        for name, rule in rules:
            if rule.search(chain):
                counts[role][name] += 1
                break
    return {role: dict(c.most_common()) for role, c in counts.items()}


def top_symbols(perf_data: Path, limit: int) -> list[dict]:
    out = subprocess.run(["perf", "report", "-i", str(perf_data), "--no-children", "--stdio",
                          "--sort", "dso,sym", "-g", "none", "--percent-limit", "0.5"],
                         capture_output=True, text=True, timeout=600).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*)", line)
        if m:
            rows.append({"percent": float(m.group(1)), "dso": m.group(2),
                         "symbol": m.group(3).strip()[:160]})
    return rows[:limit]


def top_own_inclusive(perf_data: Path, limit: int) -> list[dict]:
    """The bot's own functions by the share of samples spent in them and what they call."""
    out = subprocess.run(["perf", "report", "-i", str(perf_data), "--children", "--stdio",
                          "--sort", "sym", "-g", "none", "--percent-limit", "0.5"],
                         capture_output=True, text=True, timeout=600).stdout
    rows = []
    own = re.compile(r"^(host::|molvane::|topup::|tavrix::)")
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+\[[.k]\]\s+(.*)", line)
        if m and own.match(m.group(3).strip()) and "Runtime::run" not in m.group(3):
            rows.append({"percent": float(m.group(1)), "self": float(m.group(2)),
                         "symbol": m.group(3).strip()[:160]})
    return rows[:limit]


def trace_summary(path: Path) -> dict[str, dict]:
    """perf trace -s: calls and total milliseconds per system call, summed over threads."""
    calls: dict[str, dict] = {}
    for line in path.read_text(errors="replace").splitlines():
        m = re.match(r"\s+(\w+)\s+(\d+)\s+\d+\s+([\d.]+)\s", line)
        if m:
            entry = calls.setdefault(m.group(1), {"calls": 0, "total_ms": 0.0})
            entry["calls"] += int(m.group(2))
            entry["total_ms"] += float(m.group(3))
    return calls


def perf_works() -> bool:
    try:
        r = subprocess.run(["perf", "record", "-e", "cpu-clock", "-o", os.devnull, "--", "true"],
                           capture_output=True, timeout=30)
        return r.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def loaded_bot(args, work: Path, secret: str, tag: str):
    contender = next(c for c in wb.CONTENDERS if c.name == "topup-bot")
    run = wb.Run(contender, work / tag, wb.free_port(), secret, "FULL", args.build)
    server = wb.Server(run)
    why = server.wait_healthy()
    if why:
        server.stop()
        raise RuntimeError(f"topup-bot did not start: {why}: {server.log_tail()}")
    return contender, run, server


def under_load(args, work: Path, secret: str, pools: wb.Pools, tag: str, monitor) -> dict:
    """One load run on a fresh bot, with `monitor(pid)` (a list of processes) watching it."""
    contender, run, server = loaded_bot(args, work, secret, tag)
    monitors = []
    try:
        pid = server.process.pid
        monitors = monitor(pid)
        cpu0 = thread_cpu(pid)
        load = wb.run_wrk(run.port, pools.get(args.bodies), args.connections, args, work)
        cpu1 = thread_cpu(pid)
        roles = thread_roles(pid)
        for m in monitors:
            m.send_signal(2)  # perf trace prints its summary on SIGINT; perf record stops
        for m in monitors:
            m.wait(120)
        told = server.notifications()
    finally:
        for m in monitors:
            if m.poll() is None:
                m.kill()
        server.stop()
    credited = load.warmup.ok + load.measured.ok
    problems = wb.check_credits(contender, run.store(), pools, credited)
    if told != credited:
        problems.append(f"{told} notifications for {credited} credits")
    # Threads that a named thread starts (Asio's resolver thread) carry its name: summed.
    cpu: dict[str, float] = collections.defaultdict(float)
    for t in cpu1:
        cpu[roles.get(t, f"thread {t}")] += cpu1[t] - cpu0.get(t, 0)
    return {"pid": pid, "load": load, "credited": credited, "problems": problems, "roles": roles,
            "cpu": {role: round(s, 2) for role, s in cpu.items()}}


def profile_perf(args, work: Path, secret: str) -> dict:
    pools = wb.Pools(work, secret)
    perf_data = work / "perf.data"
    # Sampling starts once the load is warm: wrk waits `settle` before its first request.
    settle = 0.5 + 0.005 * args.connections
    delay_ms = round((settle + args.warmup) * 1000)

    def record(pid: int) -> list:
        return [subprocess.Popen(
            ["perf", "record", "-F", str(args.frequency), "--call-graph", "dwarf,16384",
             "-e", "cpu-clock", "-p", str(pid), "-o", str(perf_data), "-D", str(delay_ms),
             "--", "sleep", f"{delay_ms / 1000 + args.duration:.3f}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]

    def trace(pid: int) -> list:
        return [subprocess.Popen(
            ["perf", "trace", "-s", "-p", str(pid), "-e", "fdatasync,connect", "-o",
             str(work / "trace.txt")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]

    sampled = under_load(args, work, secret, pools, "sampled", record)
    traced = under_load(args, work, secret, pools, "traced", trace)
    load, credited = sampled["load"], sampled["credited"]
    calls = trace_summary(work / "trace.txt")
    return {
        "tool": "perf",
        "credited_per_s": load.measured.ok / load.seconds,
        "p50_ms": load.percentile_ms(50), "p99_ms": load.percentile_ms(99),
        "credited": credited,
        "cpu_s_by_thread": sampled["cpu"],
        "cpu_us_per_credit": {k: v / credited * 1e6 for k, v in sampled["cpu"].items()},
        "run_s": settle + args.warmup + args.duration + args.grace,
        "syscalls": {k: dict(v, per_credit=v["calls"] / traced["credited"],
                             ms_per_credit=v["total_ms"] / traced["credited"])
                     for k, v in calls.items()},
        "traced_run": {"credited": traced["credited"],
                       "credited_per_s": traced["load"].measured.ok / traced["load"].seconds,
                       "cpu_s_by_thread": traced["cpu"]},
        "steps": classify(perf_data, sampled["roles"]),
        "top": top_symbols(perf_data, args.top),
        "top_own_inclusive": top_own_inclusive(perf_data, args.top),
        "problems": sampled["problems"] + traced["problems"],
    }


def profile_callgrind(args, work: Path, secret: str) -> dict:
    """Fallback: the bot under callgrind, a light load of 4 connections for a few seconds."""
    contender = next(c for c in wb.CONTENDERS if c.name == "topup-bot")
    valgrind = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/callgrind.out")
    traced = dataclasses.replace(contender, command=valgrind + contender.command)
    run = wb.Run(traced, work / "bot", wb.free_port(), secret, "FULL", args.build)
    server = wb.Server(run)
    try:
        why = server.process.wait_http_ok(f"http://127.0.0.1:{run.port}/healthz", 120)
        if why:
            raise RuntimeError(f"topup-bot under callgrind did not start: {why}")
        load = wb.run_wrk(run.port, wb.Pools(work, secret).get(20_000), 4, args, work)
    finally:
        server.stop()
    out = subprocess.run(["callgrind_annotate", str(work / "callgrind.out")],
                         capture_output=True, text=True, timeout=600).stdout
    top = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)", line)
        if m and len(top) < args.top:
            top.append({"percent": float(m.group(2)), "dso": "", "symbol": m.group(3)[:160]})
    return {"tool": "callgrind", "credited_per_s": load.measured.ok / load.seconds,
            "top": top, "steps": {}, "syscalls": {}, "problems": []}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=wb.ROOT / "build")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--duration", type=float, default=5, help="seconds sampled (5)")
    p.add_argument("--warmup", type=float, default=1)
    p.add_argument("--grace", type=float, default=2)
    p.add_argument("--frequency", type=int, default=299, help="samples/s (299)")
    p.add_argument("--bodies", type=int, default=300_000)
    p.add_argument("--top", type=int, default=15)
    p.add_argument("--json", type=Path)
    args = p.parse_args()
    args.rate = 0
    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="profile-webhook-"))
    try:
        result = profile_perf(args, work, secret) if perf_works() else \
            profile_callgrind(args, work, secret)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    cores = len(os.sched_getaffinity(0))
    result["meta"] = {"cores": cores, "connections": args.connections,
                      "duration_s": args.duration, "warmup_s": args.warmup,
                      "frequency": args.frequency,
                      "command": shlex.join([sys.executable] + sys.argv)}
    text = json.dumps(result, indent=1).replace("NaN", "null")
    if args.json:
        args.json.write_text(text, encoding="utf-8")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
