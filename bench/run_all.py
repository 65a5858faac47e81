#!/usr/bin/python3
"""Runs every benchmark in bench/ against the build that `make bench` has just made (it builds
nothing), and writes bench/results.md: one table per benchmark with each contender's figures, the
ratio to ours, the machine's core count and the exact command behind each figure. The raw figures
of each command go to bench/results/ (git ignores it). Exit status 1 when a benchmark failed."""

import argparse
import datetime
import json
import os
import platform
import shlex
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.dont_write_bytecode = True
import report  # noqa: E402

PY = "/usr/bin/python3"  # Debian's, which has python3-aiohttp
NEEDED = ("bin/topup-bot", "bin/telegram_stub", "bin/slow_yookassa", "bin/dispatch_bench",
          "bin/memory_bench", "modules/handlers/payments/molvane.so",
          "modules/handlers/payments/tavrix.so")


def relative(path: Path) -> str:
    try:
        return str(path.relative_to(ROOT))
    except ValueError:
        return str(path)


class Runner:
    """Runs the commands from the repository root, each output kept in bench/results/."""

    def __init__(self, out: Path) -> None:
        self.out = out
        self.failures: list[str] = []
        out.mkdir(parents=True, exist_ok=True)

    def run(self, name: str, command: list, timeout: float, stdout_json: bool = False,
            json_file: Optional[Path] = None) -> tuple[str, Optional[dict]]:
        """The command line as shown in the report, and the figures it wrote (None if failed)."""
        command = [str(c) for c in command]
        shown = shlex.join(command)
        print(f"\n== {name}: {shown}", flush=True)
        t0 = time.monotonic()
        log = self.out / f"{name}.log"
        try:
            with open(log, "w", encoding="utf-8") as f:
                r = subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=f, text=True,
                                   timeout=timeout)
            (self.out / f"{name}.stdout").write_text(r.stdout, encoding="utf-8")
        except subprocess.TimeoutExpired:
            self.failures.append(f"{name}: no result within {timeout:.0f} s")
            return shown, None
        print(f"   {time.monotonic() - t0:.0f} s, exit status {r.returncode}", flush=True)
        data = None
        try:
            if stdout_json:
                lines = [x for x in r.stdout.splitlines() if x.startswith("{")]
                data = json.loads(lines[-1]) if lines else None
            elif json_file and json_file.exists():
                data = json.loads(json_file.read_text(encoding="utf-8"))
        except json.JSONDecodeError as e:
            self.failures.append(f"{name}: unreadable figures: {e}")
        if r.returncode != 0:
            tail = log.read_text(errors="replace").strip().splitlines()[-3:]
            self.failures.append(f"{name}: exit status {r.returncode}: {' | '.join(tail)}")
        elif data is None:
            self.failures.append(f"{name}: no figures")
        return shown, data


def peak(webhook: Optional[dict], contender: str) -> Optional[float]:
    rates = [r["credited_per_s"] for r in (webhook or {}).get("results", [])
             if r["contender"] == contender and r["credited_per_s"]]
    return max(rates) if rates else None


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=ROOT / "build",
                   help="the build directory (build)")
    # 5 s at 64 connections is over 100,000 credits here; longer runs would keep `make bench`
    # from finishing within 20 minutes.
    p.add_argument("--duration", type=float, default=5, help="seconds per webhook run (5)")
    p.add_argument("--connections", default="1,16,64,256",
                   help="webhook connection counts, 64 always among them (1,16,64,256)")
    p.add_argument("--out", type=Path, default=BENCH / "results.md")
    p.add_argument("--raw", type=Path, default=BENCH / "results",
                   help="where each command's figures and log go (bench/results)")
    args = p.parse_args()
    build = args.build.resolve()
    missing = [n for n in NEEDED if not (build / n).exists()]
    if missing:
        print(f"run_all: {relative(build)} lacks {', '.join(missing)}: run `make bench` (or "
              f"`make build`) first", file=sys.stderr)
        return 2
    connections = sorted({int(x) for x in args.connections.split(",") if x.strip()} | {64})
    started = time.monotonic()
    runner = Runner(args.raw)
    raw = args.raw
    b = str(build)  # absolute: the benchmarks run from folders of their own
    figures: dict = {}
    commands: dict = {}

    # 1. Webhook throughput, every contender, then ours paced to half its own peak.
    commands["webhook"], figures["webhook"] = runner.run(
        "webhook",
        [PY, "bench/webhook_bench.py", "--build", b, "--duration", args.duration,
         "--connections", ",".join(map(str, connections)), "--min-bodies", 300_000,
         "--json", relative(raw / "webhook.json"), "--out", relative(raw / "webhook.md")],
        timeout=900, json_file=raw / "webhook.json")
    # 64 connections twice more, every contender: the goal's ratios are taken from the median
    # of three runs, since one slow fsync moves a run's figure.
    figures["webhook64"], commands["webhook64"] = [], []
    for run in (2, 3):
        out = raw / f"webhook-64-{run}.json"
        shown, data = runner.run(
            f"webhook-64-{run}",
            [PY, "bench/webhook_bench.py", "--build", b, "--duration", args.duration,
             "--connections", 64, "--min-bodies", 300_000, "--json", relative(out),
             "--out", relative(raw / f"webhook-64-{run}.md")],
            timeout=600, json_file=out)
        commands["webhook64"].append(shown)
        if data:
            figures["webhook64"].append(data)
    # Ours three times: its p99 is the figure with a goal, and one slow fsync moves it.
    figures["paced"], commands["paced"] = [], []
    for name, run in (("topup-bot", 1), ("topup-bot", 2), ("topup-bot", 3),
                      ("topup-bot-nogroup", 1)):
        top = peak(figures["webhook"], name)
        if top is None:
            continue
        out = raw / f"paced-{name}-{run}.json"
        shown, data = runner.run(
            f"paced-{name}-{run}",
            [PY, "bench/webhook_bench.py", "--build", b, "--duration", args.duration,
             "--contenders", name, "--connections", 64, "--rate", f"{top / 2:.0f}",
             "--json", relative(out), "--out", relative(raw / f"paced-{name}-{run}.md")],
            timeout=300, json_file=out)
        commands["paced"].append(shown)
        if data:
            figures["paced"].append(data)

    # 2. Update dispatch: ours (Google Benchmark) and the grammY peer.
    dispatch_out = raw / "dispatch.json"
    commands["dispatch"], figures["dispatch"] = runner.run(
        "dispatch",
        [f"{b}/bin/dispatch_bench", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true", f"--benchmark_out={relative(dispatch_out)}",
         "--benchmark_out_format=json"],
        timeout=300, json_file=dispatch_out)
    commands["grammy"], figures["grammy"] = runner.run(
        "grammy", ["node", "bench/peers/grammy_dispatch.js", "--seconds", 2, "--repetitions", 3],
        timeout=300, stdout_json=True)

    # 3. Memory per dialogue, ours and the grammY peer's.
    commands["memory"], figures["memory"] = runner.run(
        "memory", [f"{b}/bin/memory_bench", "--users", 100_000], timeout=300,
        stdout_json=True)
    commands["grammy_memory"], figures["grammy_memory"] = runner.run(
        "grammy-memory",
        ["node", "--expose-gc", "bench/peers/grammy_dispatch.js", "--memory", 100_000],
        timeout=300, stdout_json=True)

    # 4. A slow provider.
    commands["slow"], figures["slow"] = runner.run(
        "slow-provider",
        [PY, "bench/slow_provider_bench.py", "--build", b, "--json", relative(raw / "slow.json")],
        timeout=600, json_file=raw / "slow.json")

    # 5. Start-up and idle memory.
    commands["startup"], figures["startup"] = runner.run(
        "startup", [PY, "bench/startup_bench.py", "--build", b, "--runs", 10,
                    "--json", relative(raw / "startup.json")],
        timeout=300, json_file=raw / "startup.json")

    # 6. The webhook on PostgreSQL: every contender, two more runs at 64 connections of ours and
    # the peers, then ours paced to half its peak three times.
    pg = [PY, "bench/webhook_bench.py", "--store", "postgresql", "--build", b, "--duration",
          args.duration]
    commands["pg_webhook"], figures["pg_webhook"] = runner.run(
        "pg-webhook",
        pg + ["--connections", ",".join(map(str, connections)), "--min-bodies", 300_000,
              "--json", relative(raw / "pg-webhook.json"), "--out", relative(raw / "pg-webhook.md")],
        timeout=900, json_file=raw / "pg-webhook.json")
    figures["pg_webhook64"], commands["pg_webhook64"] = [], []
    for run in (2, 3):
        out = raw / f"pg-webhook-64-{run}.json"
        shown, data = runner.run(
            f"pg-webhook-64-{run}",
            pg + ["--contenders", "aiohttp+asyncpg,fastify+pg,topup-bot", "--connections", 64,
                  "--min-bodies", 300_000, "--json", relative(out),
                  "--out", relative(raw / f"pg-webhook-64-{run}.md")],
            timeout=600, json_file=out)
        commands["pg_webhook64"].append(shown)
        if data:
            figures["pg_webhook64"].append(data)
    figures["pg_paced"], commands["pg_paced"] = [], []
    top = peak(figures["pg_webhook"], "topup-bot")
    for run in (1, 2, 3) if top else ():
        out = raw / f"pg-paced-{run}.json"
        shown, data = runner.run(
            f"pg-paced-{run}",
            pg + ["--contenders", "topup-bot", "--connections", 64, "--rate", f"{top / 2:.0f}",
                  "--json", relative(out), "--out", relative(raw / f"pg-paced-{run}.md")],
            timeout=300, json_file=out)
        commands["pg_paced"].append(shown)
        if data:
            figures["pg_paced"].append(data)

    # 7. One, two and three hosts of ours on one PostgreSQL.
    commands["pg_hosts"], figures["pg_hosts"] = runner.run(
        "pg-hosts",
        [PY, "bench/pg_hosts_bench.py", "--build", b, "--duration", args.duration, "--runs", 3,
         "--json", relative(raw / "pg-hosts.json"), "--out", relative(raw / "pg-hosts.md")],
        timeout=900, json_file=raw / "pg-hosts.json")

    # 8. Profile of the webhook path.
    commands["profile"], figures["profile"] = runner.run(
        "profile",
        [PY, "bench/profile_webhook.py", "--build", b, "--json", relative(raw / "profile.json")],
        timeout=600, json_file=raw / "profile.json")

    # 12. The outbox's sender: a backlog's drain with pacing off, the delay and pace with it on.
    commands["outbox"], figures["outbox"] = runner.run(
        "outbox",
        [PY, "bench/outbox_bench.py", "--build", b, "--json", relative(raw / "outbox.json"),
         "--out", relative(raw / "outbox.md")],
        timeout=600, json_file=raw / "outbox.json")

    # 14. /metrics scraped in a loop beside the notifications.
    commands["scrape"], figures["scrape"] = runner.run(
        "scrape",
        [PY, "bench/metrics_scrape_bench.py", "--build", b, "--json", relative(raw / "scrape.json")],
        timeout=900, json_file=raw / "scrape.json")

    machine = {
        "when": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        "cores": len(os.sched_getaffinity(0)),
        "cpu": report.cpu_model(),
        "kernel": platform.release(),
        "build": relative(build),
        "build_type": report.build_type(build),
        "minutes": (time.monotonic() - started) / 60,
        "command": shlex.join([sys.executable] + sys.argv),
    }
    text = report.render(machine, figures, commands, runner.failures)
    args.out.write_text(text, encoding="utf-8")
    print(f"\nrun_all: {len(runner.failures)} failure(s); results in {relative(args.out)} "
          f"(raw figures and logs in {relative(args.raw)}/)")
    for failure in runner.failures:
        print(f"  {failure}")
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
