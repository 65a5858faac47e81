#!/usr/bin/python3
"""/metrics scraped hard: what do scrapes cost the notifications? For each store (SQLite, and
PostgreSQL on a throw-away durable server), topup-bot with --sent messages marked sent in its
outbox (a week of them), and YooMoney notifications posted by wrk at --rate a second over
--connections connections, each credited (a new payment each). Two kinds of run, taking turns
--repeat times on fresh processes over the same store: no scraping, and --scrapers callers each
GETting /metrics in a loop (wrk, on keep-alive connections) all the while. Reported: each kind's
median of the runs' notification p50 and p99, their ratio, and the scrapes answered a second."""

import argparse
import dataclasses
import functools
import json
import math
import os
import secrets
import shlex
import shutil
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH / "load"))
sys.dont_write_bytecode = True
import report  # noqa: E402
import webhook_bench as wb  # noqa: E402
from procs import PostgresServer, free_port  # noqa: E402


def write_config(path: Path, run: wb.Run, metrics_port: int) -> None:
    wb.write_topup_config(path, run)
    text = path.read_text(encoding="utf-8")
    text = text.replace('listen = "127.0.0.1:0"  # several hosts on one machine',
                        f'listen = "127.0.0.1:{metrics_port}"  # the scrapers\'')
    path.write_text(text, encoding="utf-8")


def fill_sent(run: wb.Run, count: int) -> None:
    """`count` messages, each marked sent just now, so that no prune takes them away."""
    now_ms = int(time.time() * 1000)
    t0 = time.monotonic()
    if run.pg:
        run.pg.execute("INSERT INTO outbox (chat_id, text, created_ms, state, done_ms) "
                       f"SELECT 1 + g % 100000, 'Баланс пополнен на 100 ₽.', {now_ms}, 'sent', "
                       f"{now_ms} FROM generate_series(1, {count}) g", database=run.database)
        run.pg.execute("VACUUM ANALYZE outbox", database=run.database)
    else:
        con = sqlite3.connect(run.db)
        try:
            con.executemany(
                "INSERT INTO outbox (chat_id, text, created_ms, state, done_ms) "
                "VALUES (?, 'Баланс пополнен на 100 ₽.', ?, 'sent', ?)",
                ((1 + i % 100000, now_ms, now_ms) for i in range(count)))
            con.commit()
            con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        finally:
            con.close()
    print(f"  {count} sent messages written in {time.monotonic() - t0:.1f} s", flush=True)


class Scrapers:
    """`count` callers, each GETting /metrics in a loop on a kept-alive connection until stopped:
    wrk, so that the callers cost the machine little beside the bot."""

    def __init__(self, port: int, count: int, seconds: float) -> None:
        self.command = ["wrk", "-t", "2", "-c", str(count), "-d", f"{math.ceil(seconds)}s",
                        "--latency", f"http://127.0.0.1:{port}/metrics"]
        self.proc: Optional[subprocess.Popen] = None
        self.requests = 0
        self.seconds = 0.0
        self.p50_ms: Optional[float] = None
        self.failures = ""

    def start(self) -> None:
        self.proc = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)

    def stop(self) -> None:
        stdout, stderr = self.proc.communicate(timeout=120)
        done = re.search(r"(\d+) requests in ([\d.]+)(m?s)", stdout)
        if not done:
            self.failures = f"wrk printed no result: {stderr.strip()[-200:]}"
            return
        self.requests = int(done.group(1))
        self.seconds = float(done.group(2)) * (1 if done.group(3) == "s" else 1e-3)
        p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", stdout)
        if p50:
            self.p50_ms = float(p50.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[p50.group(2)]
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", stdout)
        if errors:
            self.failures = errors.group(0)

    def per_second(self) -> float:
        return self.requests / max(self.seconds, 1e-9)


def median(values: list) -> Optional[float]:
    values = sorted(v for v in values if v is not None and not math.isnan(v))
    return values[len(values) // 2] if values else None


def one_run(contender: wb.Contender, run: wb.Run, scrapers: int, metrics_port: int, pool,
            part: int, parts: int, args, work: Path) -> dict:
    server = wb.Server(run)
    scraping = None
    problems: list[str] = []
    try:
        why = server.wait_healthy()
        if why:
            raise RuntimeError(f"topup-bot did not start: {why}: {server.log_tail()}")
        if scrapers:
            scraping = Scrapers(metrics_port, scrapers, args.warmup + args.duration + 1)
            scraping.start()
        load = wb.start_wrk(run.port, pool, args.connections, args, work, part, parts).finish()
        if not server.alive():
            problems.append("the bot exited during the run")
    finally:
        if scraping:
            scraping.stop()
        server.stop()
    if load.measured.other or load.measured.unanswered:
        problems.append(f"{load.measured.other} other statuses {load.codes}, "
                        f"{load.measured.unanswered} unanswered")
    result = {"scrapers": scrapers, "credited_per_s": load.measured.ok / load.seconds,
              "p50_ms": load.percentile_ms(50), "p99_ms": load.percentile_ms(99),
              "problems": problems}
    if scraping:
        result["scrapes_per_s"] = scraping.per_second()
        result["scrape_p50_ms"] = scraping.p50_ms
        if scraping.failures:
            problems.append(f"scrapes: {scraping.failures}")
    return result


def bench_store(store: str, args, work: Path, secret: str, pools: wb.Pools) -> dict:
    pg = PostgresServer() if store == "postgresql" else None
    metrics_port = free_port()
    base = next(c for c in wb.STORES[store] if c.name == "topup-bot")
    contender = dataclasses.replace(base, write_config=functools.partial(
        write_config, metrics_port=metrics_port))
    runs: list[dict] = []
    try:
        run = wb.fresh_run(contender, work / f"scrape-{store}", secret, "FULL", args.build, pg)
        first = wb.Server(run)  # makes the schema
        why = first.wait_healthy()
        first.stop()
        if why:
            raise RuntimeError(f"topup-bot did not start: {why}")
        fill_sent(run, args.sent)
        kinds = (0, args.scrapers)
        parts = len(kinds) * args.repeat
        per_run = math.ceil(2 * args.rate * (args.warmup + args.duration))
        pool = pools.get(per_run * parts)
        for repetition in range(args.repeat):
            for k, scrapers in enumerate(kinds):
                part = repetition * len(kinds) + k
                print(f"scrape bench: {store}, {scrapers} scrapers, repetition {repetition + 1}",
                      flush=True)
                runs.append(one_run(contender, run, scrapers, metrics_port, pool, part, parts,
                                    args, work))
                print(json.dumps(runs[-1]), flush=True)
    finally:
        if pg:
            pg.stop()

    def kind(scrapers: int) -> dict:
        mine = [r for r in runs if r["scrapers"] == scrapers]
        out = {key: median([r.get(key) for r in mine])
               for key in ("credited_per_s", "p50_ms", "p99_ms", "scrapes_per_s",
                           "scrape_p50_ms")}
        out["p99_each_ms"] = [r["p99_ms"] for r in mine]
        return out

    alone, scraped = kind(0), kind(args.scrapers)
    ratio = (lambda a, b: a / b if a and b else None)
    return {"store": store, "sent": args.sent, "alone": alone, "scraped": scraped,
            "p50_ratio": ratio(scraped["p50_ms"], alone["p50_ms"]),
            "p99_ratio": ratio(scraped["p99_ms"], alone["p99_ms"]),
            "problems": [p for r in runs for p in r["problems"]], "runs": runs}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=wb.ROOT / "build")
    p.add_argument("--stores", default="sqlite,postgresql")
    p.add_argument("--sent", type=int, default=1_000_000, help="sent messages kept (1000000)")
    p.add_argument("--scrapers", type=int, default=16, help="callers scraping at once (16)")
    p.add_argument("--rate", type=float, default=1000, help="notifications a second (1000)")
    p.add_argument("--connections", type=int, default=16, help="for the notifications (16)")
    p.add_argument("--duration", type=float, default=5, help="measured seconds per run (5)")
    p.add_argument("--warmup", type=float, default=1)
    p.add_argument("--grace", type=float, default=2)
    p.add_argument("--repeat", type=int, default=3, help="runs of each kind (3)")
    p.add_argument("--json", type=Path, help="write the figures here")
    p.add_argument("--out", type=Path, help="write the markdown table here")
    args = p.parse_args()
    if shutil.which("wrk") is None:
        print("metrics_scrape_bench: wrk is not installed (Debian package wrk)", file=sys.stderr)
        return 2
    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="scrape-bench-"))
    results = []
    try:
        pools = wb.Pools(work, secret)
        for store in [s for s in args.stores.split(",") if s]:
            results.append(bench_store(store, args, work, secret, pools))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    meta = {"cores": len(os.sched_getaffinity(0)), "sent": args.sent, "scrapers": args.scrapers,
            "rate": args.rate, "connections": args.connections, "duration_s": args.duration,
            "repeat": args.repeat, "command": shlex.join([sys.executable] + sys.argv)}
    text = "\n".join(report.scrape_table({"meta": meta, "results": results})) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text, encoding="utf-8")
    if args.json:
        args.json.write_text(json.dumps({"meta": meta, "results": results}, indent=1)
                             .replace("NaN", "null"), encoding="utf-8")
    return 1 if any(r["problems"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
