#!/usr/bin/python3
"""Start-up time and idle memory: from exec to the first 200 of GET /healthz, median of --runs
starts, each on a fresh database (so the schema is made each time); then the resident memory
(VmRSS) of the last start, idle for --idle seconds. Our topup-bot and the webhook peers, each
started exactly as bench/webhook_bench.py starts it; topup-bot also with both modules on."""

import argparse
import dataclasses
import json
import os
import secrets
import shlex
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.dont_write_bytecode = True
import webhook_bench as wb  # noqa: E402
from procs import vm_rss  # noqa: E402

POLL_S = 0.002  # /healthz is asked this often while starting


def write_both_modules_config(path: Path, run: wb.Run) -> None:
    """The webhook run's settings with the YooKassa module on too (its API is not called)."""
    wb.write_topup_config(path, run)
    text = path.read_text(encoding="utf-8")
    text = text.replace('load = ["handlers.payments.molvane"]\n',
                        'load = ["handlers.payments.tavrix", "handlers.payments.molvane"]\n')
    text = text.replace("[config]\n", "[config]\nYOOKASSA_ENABLE = true\nYOOKASSA_SHOP_ID = 4100\n"
                        "REDIRECT_LINK = \"https://t.me/bench_bot\"\n")
    text += f'\n[yookassa]\napi_url = "http://127.0.0.1:{wb.free_port()}"\n'
    path.write_text(text, encoding="utf-8")


def contenders() -> list[wb.Contender]:
    by_name = {c.name: c for c in wb.CONTENDERS}
    both = dataclasses.replace(by_name["topup-bot"], name="topup-bot (both modules)",
                               write_config=write_both_modules_config,
                               env=dict(by_name["topup-bot"].env,
                                        YOOKASSA_SECRET_KEY="bench-kassa-secret"))
    return [by_name["topup-bot"], both, by_name["aiohttp"], by_name["fastify"]]


def measure(c: wb.Contender, args, work: Path, secret: str) -> dict:
    times = []
    rss = None
    for i in range(args.runs):
        run = wb.Run(c, work / f"{c.name.replace(' ', '_')}-{i}", wb.free_port(), secret, "FULL",
                     args.build)
        server = wb.Server(run)
        try:
            why = server.process.wait_http_ok(f"http://127.0.0.1:{run.port}/healthz",
                                              wb.HEALTH_TIMEOUT_S, pause=POLL_S)
            ready = time.monotonic()
            if why:
                return {"name": c.name, "error": f"{why}: {server.log_tail()}"}
            times.append((ready - server.process.started_at) * 1000)
            if i == args.runs - 1:
                time.sleep(args.idle)
                rss = vm_rss(server.process.pid)
        finally:
            server.stop()
        shutil.rmtree(run.dir, ignore_errors=True)
    return {"name": c.name, "ours": c.ours or c.name.startswith("topup-bot"), "runs": len(times),
            "median_ms": statistics.median(times), "min_ms": min(times), "max_ms": max(times),
            "idle_rss_bytes": rss}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=10, help="starts per contender (10)")
    p.add_argument("--idle", type=float, default=1.0, help="seconds idle before VmRSS is read")
    p.add_argument("--build", type=Path, default=wb.ROOT / "build")
    p.add_argument("--json", type=Path, help="write the figures here")
    args = p.parse_args()
    if args.runs < 1:
        p.error("--runs must be at least 1")
    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="startup-bench-"))
    rows = []
    try:
        for c in contenders():
            missing = wb.missing_needs(c, args.build)
            if missing:
                rows.append({"name": c.name, "error": f"skipped: {c.missing_note}"})
                continue
            rows.append(measure(c, args, work, secret))
            print(json.dumps(rows[-1]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    cores = len(os.sched_getaffinity(0))
    out = {"meta": {"cores": cores, "runs": args.runs, "idle_s": args.idle,
                    "poll_ms": POLL_S * 1000,
                    "command": shlex.join([sys.executable] + sys.argv)},
           "results": rows}
    if args.json:
        args.json.write_text(json.dumps(out, indent=1), encoding="utf-8")
    return 1 if any("error" in r for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
