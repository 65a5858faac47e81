#!/usr/bin/python3
"""Credits per second with one, two and three topup-bot hosts on one PostgreSQL.

One throw-away durable PostgreSQL 15 (as in `webhook_bench.py --store postgresql`); for each host
count, a fresh database, that many `topup-bot run` processes on it (each its own port and its own
Telegram stub), and one wrk per host at once, each posting its own share of the signed bodies over
--connections keep-alive connections. Every credit is then checked in the database (each payment
once, balances equal to the sum of payments) and the stubs together must have taken one message
per credit. Over the measured seconds the harness also reads what could limit the curve: the CPU
of the server's processes and of each host (its event loop thread apart), the machine's idle
time, and the server's WAL flushes (pg_stat_wal) and commits (pg_stat_database); and once, what an
fdatasync of 8 kB costs on the file system that holds the server's data.
"""

import argparse
import asyncio
import collections
import json
import os
import secrets
import shlex
import shutil
import statistics
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.dont_write_bytecode = True
import webhook_bench as wb  # noqa: E402
from procs import PostgresServer  # noqa: E402

import asyncpg  # noqa: E402  Debian's python3-asyncpg

FSYNC_PROBES = 200


def cpu_seconds(pid: int, tid: Optional[int] = None) -> float:
    """User and system CPU of a process (or of one of its threads) so far."""
    path = f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat"
    try:
        fields = Path(path).read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine_times() -> tuple[float, float]:
    """(busy, idle) seconds summed over every core, from /proc/stat."""
    ticks = [int(x) for x in Path("/proc/stat").read_text().splitlines()[0].split()[1:]]
    idle = ticks[3] + ticks[4]  # idle, iowait
    return (sum(ticks[:8]) - idle) / os.sysconf("SC_CLK_TCK"), idle / os.sysconf("SC_CLK_TCK")


@dataclass
class Sample:
    at: float
    hosts: list[float]
    loops: list[float]  # each host's event loop thread (its main thread)
    load: float  # the wrk processes
    server: float
    machine: tuple[float, float]
    wal: dict
    commits: int


def sample(pg: PostgresServer, database: str, pids: list[int], wrk_pids: list[int]) -> Sample:
    wal = pg.fetch("SELECT wal_records, wal_bytes::bigint, wal_write, wal_sync FROM pg_stat_wal")
    commits = pg.fetch("SELECT xact_commit FROM pg_stat_database WHERE datname = $1",
                       database)[0][0]
    return Sample(at=time.monotonic(), hosts=[cpu_seconds(p) for p in pids],
                  loops=[cpu_seconds(p, p) for p in pids],
                  load=sum(cpu_seconds(p) for p in wrk_pids),
                  server=sum(cpu_seconds(p) for p in pg.pids()), machine=machine_times(),
                  wal=dict(zip(("records", "bytes", "writes", "syncs"), wal[0])),
                  commits=commits)


def watch_waits(pg: PostgresServer, database: str, start: float, end: float,
                every: float = 0.02) -> tuple[collections.Counter, threading.Thread]:
    """What the database's backends are doing, sampled every `every` s from `start` to `end`
    (CLOCK_MONOTONIC): counts of their wait events, `CPU` for a running one that waits for
    nothing, `idle` for one waiting for its client's next statement."""
    seen: collections.Counter = collections.Counter()

    async def poll() -> None:
        con = await asyncpg.connect(host="127.0.0.1", port=pg.port, user="postgres",
                                    password=pg.password, database="postgres")
        try:
            query = await con.prepare(
                "SELECT state, wait_event_type, wait_event FROM pg_stat_activity "
                "WHERE datname = $1 AND backend_type = 'client backend' AND pid <> pg_backend_pid()")
            await asyncio.sleep(max(0.0, start - time.monotonic()))
            while time.monotonic() < end:
                for state, kind, event in await query.fetch(database):
                    if state == "idle" or (state == "idle in transaction" and kind == "Client"):
                        seen["idle" if state == "idle" else "idle in transaction"] += 1
                    else:
                        seen[f"{kind}: {event}" if kind else "CPU"] += 1
                await asyncio.sleep(every)
        finally:
            await con.close()
    thread = threading.Thread(target=lambda: asyncio.run(poll()), daemon=True)
    thread.start()
    return seen, thread


def sample_at(when: list[float], take) -> tuple[list, threading.Thread]:
    """Calls take() at each CLOCK_MONOTONIC instant of `when`, on a thread of its own."""
    taken: list = []

    def body() -> None:
        for at in when:
            time.sleep(max(0.0, at - time.monotonic()))
            taken.append(take())
    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return taken, thread


def fdatasync_us(dir: Path) -> float:
    """Median time of writing 8 kB and waiting for fdatasync, in a file under `dir`."""
    path = dir / "fsync-probe"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        block = os.urandom(8192)
        times = []
        for i in range(FSYNC_PROBES):
            t0 = time.perf_counter()
            os.pwrite(fd, block, (i % 16) * 8192)
            os.fdatasync(fd)
            times.append(time.perf_counter() - t0)
    finally:
        os.close(fd)
        path.unlink()
    return statistics.median(times) * 1e6


@dataclass
class HostsResult:
    hosts: int
    run: int
    status: str = "ok"
    reasons: list[str] = field(default_factory=list)
    credited_per_s: Optional[float] = None
    per_host: list[float] = field(default_factory=list)
    p50_ms: Optional[float] = None
    p99_ms: Optional[float] = None
    seconds: float = 0
    server_cores: float = 0
    host_cores: list[float] = field(default_factory=list)
    loop_busy: list[float] = field(default_factory=list)
    load_cores: float = 0
    machine_busy: float = 0
    other_cores: float = 0  # the machine's busy cores less the server's, the hosts' and wrk's
    waits: dict = field(default_factory=dict)  # share of the backends' samples per wait event
    wal_syncs_per_s: float = 0
    commits_per_s: float = 0
    wal_bytes_per_s: float = 0


def settled_total(servers: list, expected: int) -> int:
    """The stubs' sendMessage count summed, once it reaches `expected` or stops growing."""
    total = sum(s.notifications() for s in servers)
    deadline = time.monotonic() + wb.NOTIFY_WAIT_S
    quiet_since = time.monotonic()
    while total < expected and time.monotonic() < deadline:
        time.sleep(0.05)
        now = sum(s.notifications() for s in servers)
        if now != total:
            total, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= wb.NOTIFY_QUIET_S:
            break
    return total


def merged(loads: list) -> wb.Load:
    """The wrk runs' figures as one load (their latencies pooled)."""
    def phase(name: str) -> wb.Phase:
        return wb.Phase(*(sum(getattr(getattr(x, name), f) for x in loads)
                          for f in ("sent", "ok", "other")))
    codes: dict[str, int] = {}
    errors: dict[str, int] = {}
    latency: dict[int, int] = {}
    for x in loads:
        for k, v in x.codes.items():
            codes[k] = codes.get(k, 0) + v
        for k, v in x.errors.items():
            errors[k] = errors.get(k, 0) + v
        for b, n in x.latency:
            latency[b] = latency.get(b, 0) + n
    return wb.Load(warmup=phase("warmup"), measured=phase("measured"), seconds=loads[0].seconds,
                   codes=codes, exhausted=any(x.exhausted for x in loads),
                   spilled=sum(x.spilled for x in loads), errors=errors,
                   latency=sorted(latency.items()))


def bench_hosts(count: int, run_no: int, args, work: Path, pools: wb.Pools, secret: str,
                pg: PostgresServer) -> HostsResult:
    result = HostsResult(count, run_no)
    ours = next(c for c in wb.PG_CONTENDERS if c.name == "topup-bot")
    first = wb.fresh_run(ours, work / f"hosts{count}-run{run_no}", secret, "FULL", args.build, pg)
    runs = [first] + [wb.Run(ours, work / f"{first.dir.name}-{i}", wb.free_port(), secret, "FULL",
                             args.build, pg=pg, database=first.database)
                      for i in range(1, count)]
    servers = []
    try:
        for run in runs:
            servers.append(wb.Server(run))
        for server in servers:
            why = server.wait_healthy()
            if why:
                result.status, result.reasons = "FAILED", [f"{why}: {server.log_tail()}"]
                return result
        pool = pools.get(max(args.min_bodies, 100 * args.connections) * count)
        start_at = time.monotonic() + 0.5 + 0.005 * args.connections * count
        wrks = [wb.start_wrk(run.port, pool, args.connections, args, work, part=i, parts=count,
                             start_at=start_at) for i, run in enumerate(runs)]
        pids = [s.process.pid for s in servers]
        wrk_pids = [w.proc.pid for w in wrks]
        samples, sampler = sample_at([wrks[0].measure_at, wrks[0].end_at],
                                     lambda: sample(pg, first.database, pids, wrk_pids))
        waits, watcher = watch_waits(pg, first.database, wrks[0].measure_at + 0.1,
                                     wrks[0].end_at - 0.1)
        loads = [w.finish() for w in wrks]
        sampler.join(30)
        watcher.join(30)
        alive = all(s.alive() for s in servers)
        load = merged(loads)
        answered = load.warmup.ok + load.measured.ok
        told = settled_total(servers, answered) if alive else None
    except (RuntimeError, OSError) as e:
        result.status, result.reasons = "FAILED", [f"the load did not run: {e}"]
        return result
    finally:
        for server in servers:
            server.stop()

    problems = []
    if not alive:
        problems.append("a host exited during the load: " +
                        " | ".join(s.log_tail() for s in servers if not s.alive()))
    if load.exhausted:
        problems.append("the bodies ran out before the end: run with a larger --min-bodies")
    for name, phase in (("warm-up", load.warmup), ("measured", load.measured)):
        if phase.unanswered:
            problems.append(f"{name}: {phase.unanswered} requests unanswered at the end")
    problems += wb.check_credits(ours, first.store(), pools, answered)
    if told is not None and told != answered:
        problems.append(f"{told} payment notifications sent for {answered} credits")
    if len(samples) != 2:
        problems.append("the measured seconds were not sampled")
    if problems:
        result.status, result.reasons = "FAILED", problems
        return result

    result.credited_per_s = load.measured.ok / load.seconds
    result.per_host = [x.measured.ok / x.seconds for x in loads]
    result.p50_ms, result.p99_ms = load.percentile_ms(50), load.percentile_ms(99)
    a, b = samples
    t = b.at - a.at
    result.seconds = t
    result.server_cores = (b.server - a.server) / t
    result.host_cores = [(y - x) / t for x, y in zip(a.hosts, b.hosts)]
    result.loop_busy = [(y - x) / t for x, y in zip(a.loops, b.loops)]
    busy, idle = b.machine[0] - a.machine[0], b.machine[1] - a.machine[1]
    result.machine_busy = busy / (busy + idle)
    result.load_cores = (b.load - a.load) / t
    result.other_cores = max(0.0, busy / t - result.server_cores - sum(result.host_cores)
                             - result.load_cores)
    total = sum(waits.values()) or 1
    result.waits = {k: round(n / total, 4) for k, n in waits.most_common()}
    result.wal_syncs_per_s = (b.wal["syncs"] - a.wal["syncs"]) / t
    result.wal_bytes_per_s = (b.wal["bytes"] - a.wal["bytes"]) / t
    result.commits_per_s = (b.commits - a.commits) / t
    if not args.keep:
        wb.discard(first)
        for run in runs[1:]:
            shutil.rmtree(run.dir, ignore_errors=True)
    return result


def median_row(rows: list[HostsResult]) -> Optional[HostsResult]:
    """The run whose credits/s is the median of the host count's runs."""
    ok = sorted((r for r in rows if r.credited_per_s), key=lambda r: r.credited_per_s)
    return ok[len(ok) // 2] if ok else None


def report(results: list[HostsResult], meta: dict) -> str:
    lines = ["# Credits per second with several hosts on one PostgreSQL", "",
             f"- {meta['cores']} cores; {meta['connections']} connections per host, one wrk per "
             f"host at once; {meta['warmup_s']:g} s warm-up, {meta['duration_s']:g} s measured",
             f"- {meta['postgres']}; fdatasync of 8 kB on its file system: "
             f"{meta['fdatasync_us']:.0f} µs (median of {FSYNC_PROBES})",
             f"- command: `{meta['command']}`", "",
             "| hosts | run | credits/s | per host | p50 ms | p99 ms | server cores | host cores "
             "| event loop busy | wrk cores | machine busy | other cores | WAL flushes/s "
             "| commits/s | backends' time | status |",
             "|---:|---:|---:|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---|---|"]
    for r in results:
        lines.append(
            f"| {r.hosts} | {r.run} | {wb_num(r.credited_per_s)} | "
            f"{', '.join(wb_num(x) for x in r.per_host)} | {wb_ms(r.p50_ms)} | "
            f"{wb_ms(r.p99_ms)} | {r.server_cores:.2f} | "
            f"{', '.join(f'{x:.2f}' for x in r.host_cores)} | "
            f"{', '.join(f'{x:.0%}' for x in r.loop_busy)} | {r.load_cores:.2f} | "
            f"{r.machine_busy:.0%} | {r.other_cores:.2f} | {r.wal_syncs_per_s:,.0f} | "
            f"{r.commits_per_s:,.0f} | {waits_text(r.waits)} | {r.status} |")
    notes = [f"{r.hosts} hosts, run {r.run}: {x}" for r in results for x in r.reasons]
    if notes:
        lines += ["", "Notes:", ""] + [f"- {x}" for x in notes]
    return "\n".join(lines) + "\n"


def waits_text(waits: dict, least: float = 0.03) -> str:
    """The backends' main wait events and their shares of the samples."""
    return ", ".join(f"{k} {v:.0%}" for k, v in waits.items() if v >= least)


def wb_num(x: Optional[float]) -> str:
    return "—" if x is None else f"{x:,.0f}"


def wb_ms(x: Optional[float]) -> str:
    return "—" if x is None else f"{x:.2f}"


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hosts", default="1,2,3", help="host counts (1,2,3)")
    p.add_argument("--connections", type=int, default=64,
                   help="keep-alive connections to each host (64)")
    p.add_argument("--duration", type=float, default=5, help="measured seconds per run (5)")
    p.add_argument("--warmup", type=float, default=1, help="seconds of warm-up per run (1)")
    p.add_argument("--grace", type=float, default=2,
                   help="seconds after the load for the last answers to arrive (2)")
    p.add_argument("--runs", type=int, default=1,
                   help="runs of each host count; the table's figure is their median (1)")
    p.add_argument("--min-bodies", type=int, default=200_000,
                   help="signed bodies per host at the least (200000)")
    p.add_argument("--build", type=Path, default=wb.ROOT / "build")
    p.add_argument("--tmp-dir", type=Path, default=None,
                   help="where the server's data and the run directories go (system temp dir)")
    p.add_argument("--keep", action="store_true", help="keep the run directories")
    p.add_argument("--out", type=Path, default=BENCH / "results" / "pg_hosts.md")
    p.add_argument("--json", type=Path, default=None, help="also write the results as JSON")
    args = p.parse_args()
    args.hosts = [int(x) for x in args.hosts.split(",") if x.strip()]
    args.rate = 0
    return args


def main() -> int:
    args = parse_args()
    if shutil.which("wrk") is None:
        print("pg_hosts_bench: wrk is not installed (Debian package wrk)", file=sys.stderr)
        return 2
    missing = wb.missing_needs(next(c for c in wb.PG_CONTENDERS if c.name == "topup-bot"),
                               args.build)
    if missing:
        print(f"pg_hosts_bench: {', '.join(missing)} missing: build first", file=sys.stderr)
        return 2
    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="pg-hosts-bench-", dir=args.tmp_dir))
    pools = wb.Pools(work, secret)
    results: list[HostsResult] = []
    pg = PostgresServer(args.tmp_dir)
    try:
        meta = {"cores": len(os.sched_getaffinity(0)), "connections": args.connections,
                "warmup_s": args.warmup, "duration_s": args.duration, "runs": args.runs,
                "postgres": f"PostgreSQL {pg.version()}, initdb's settings "
                            f"({', '.join(f'{k}={v}' for k, v in sorted(pg.settings('fsync', 'synchronous_commit', 'commit_delay', 'wal_sync_method').items()))})",
                "fdatasync_us": fdatasync_us(pg.dir),
                "command": shlex.join([sys.executable] + sys.argv)}
        for run_no in range(1, args.runs + 1):
            for count in args.hosts:
                print(f"{count} hosts, run {run_no}", flush=True)
                r = bench_hosts(count, run_no, args, work, pools, secret, pg)
                results.append(r)
                print(f"  {r.status} {wb_num(r.credited_per_s)} credits/s; server "
                      f"{r.server_cores:.2f} cores, hosts {r.host_cores}, loops {r.loop_busy}, "
                      f"machine {r.machine_busy:.0%}, {r.wal_syncs_per_s:.0f} WAL flushes/s "
                      f"{'; '.join(r.reasons)}", flush=True)
    finally:
        pg.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    results.sort(key=lambda r: (r.hosts, r.run))
    text = report(results, meta)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text, encoding="utf-8")
    print(text)
    if args.json:
        medians = {str(n): median_row([r for r in results if r.hosts == n]).__dict__
                   for n in args.hosts if median_row([r for r in results if r.hosts == n])}
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps({"meta": meta, "results": [r.__dict__ for r in results],
                                         "medians": medians}, indent=1), encoding="utf-8")
    return 1 if any(r.status != "ok" for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
