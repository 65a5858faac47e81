#!/usr/bin/python3
"""A slow provider: does a stalled YooKassa lookup hold up anything else? topup-bot runs both
modules; its YooKassa API is bench/slow_yookassa, answering every request after --delay-ms
(2000). Two runs on fresh bots, the same load in each:

- YooMoney notifications paced at --rate requests/s over --connections connections (wrk), each
  credited and checked in the database as in bench/webhook_bench.py;
- menu presses ("pay_yoomoney") handed out by bench/telegram_stub through getUpdates at
  --presses-per-s, each timed from its hand-out to the bot's sendMessage for that chat;

and in the second run also --stalled YooKassa notifications kept in flight all the time, each
for its own succeeded payment, so that each waits --delay-ms in the bot's lookup before it is
credited. Reported: the latencies of both with and without the slow traffic."""

import argparse
import asyncio
import dataclasses
import json
import math
import os
import secrets
import shlex
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH / "load"))
sys.dont_write_bytecode = True
import webhook_bench as wb  # noqa: E402
from procs import Process, wait_for_port  # noqa: E402

YOOKASSA_USERS = 8_000_000_000  # the YooKassa payments' users; the YooMoney load's are below
PRESS_CHAT = 9_000_000_000  # first press chat of the first run; each run has its own chats


def write_config(path: Path, run: wb.Run, yookassa_port: int) -> None:
    wb.write_topup_config(path, run)
    text = path.read_text(encoding="utf-8")
    text = text.replace('load = ["handlers.payments.molvane"]\n',
                        'load = ["handlers.payments.tavrix", "handlers.payments.molvane"]\n')
    text = text.replace("[config]\n", "[config]\nYOOKASSA_ENABLE = true\nYOOKASSA_SHOP_ID = 4100\n"
                        "REDIRECT_LINK = \"https://t.me/bench_bot\"\n")
    text += (f'\n[yookassa]\napi_url = "http://127.0.0.1:{yookassa_port}"  # bench/slow_yookassa\n'
             "timeout_seconds = 10\n")
    path.write_text(text, encoding="utf-8")


def percentiles(values_ms: list[float]) -> dict:
    if not values_ms:
        return {"count": 0}
    s = sorted(values_ms)

    def rank(p: float) -> float:
        return s[max(0, math.ceil(p / 100 * len(s)) - 1)]

    return {"count": len(s), "p50_ms": rank(50), "p99_ms": rank(99), "max_ms": s[-1]}


class StalledNotifications:
    """Keeps `count` YooKassa notifications in flight until stopped, on a thread of its own.
    Spread, the senders start over one delay, so that the stalled lookups end evenly over time
    (count per delay); else they start, and so end, together: a burst every delay."""

    def __init__(self, port: int, ids: list[str], count: int, delay_s: float,
                 spread: bool) -> None:
        self.port, self.ids, self.count = port, ids, count
        self.delay_s = delay_s if spread else 0.0
        self.latency_ms: list[float] = []
        self.statuses: dict[int, int] = {}
        self.used = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=lambda: asyncio.run(self._run()), daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(60)

    async def _run(self) -> None:
        import aiohttp  # Debian's python3-aiohttp, for /usr/bin/python3
        url = f"http://127.0.0.1:{self.port}/webhooks/yookassa"
        connector = aiohttp.TCPConnector(limit=self.count)
        timeout = aiohttp.ClientTimeout(total=30)
        async with aiohttp.ClientSession(connector=connector, timeout=timeout) as session:

            async def worker(i: int) -> None:
                await asyncio.sleep(self.delay_s * i / self.count)
                while not self._stop.is_set() and self.used < len(self.ids):
                    payment_id = self.ids[self.used]
                    self.used += 1
                    body = {"type": "notification", "event": "payment.succeeded",
                            "object": {"id": payment_id}}
                    t0 = time.monotonic()
                    async with session.post(url, json=body) as r:
                        await r.read()
                        self.statuses[r.status] = self.statuses.get(r.status, 0) + 1
                    self.latency_ms.append((time.monotonic() - t0) * 1000)

            await asyncio.gather(*(worker(i) for i in range(self.count)))


def combine(runs: list[dict]) -> dict:
    """One kind of run over its repetitions: the median of each figure, the largest maximum,
    every p99 as measured, and every problem."""
    def median(values: list) -> Optional[float]:
        values = sorted(v for v in values if v is not None and not math.isnan(v))
        return values[len(values) // 2] if values else None

    out = {"label": runs[0]["label"], "stalled": runs[0]["stalled"],
           "spread": runs[0]["spread"], "repetitions": len(runs),
           "problems": [p for r in runs for p in r["problems"]]}
    for part in ("yoomoney", "presses", "yookassa"):
        parts = [r[part] for r in runs if part in r]
        if not parts:
            continue
        merged = {}
        for key in parts[0]:
            values = [x.get(key) for x in parts]
            if key == "max_ms":
                merged[key] = max(v for v in values if v is not None)
            elif all(isinstance(v, (int, float)) for v in values):
                merged[key] = median(values)
            else:
                merged[key] = values[0]
        merged["p99_each_ms"] = [x.get("p99_ms") for x in parts]
        out[part] = merged
    return out


def one_run(label: str, stalled: int, spread: bool, args, work: Path, secret: str,
            ids: list[str], yookassa_port: int, pools: wb.Pools, chat0: int) -> dict:
    base = next(c for c in wb.CONTENDERS if c.name == "topup-bot")
    contender = dataclasses.replace(
        base, name=f"topup-bot ({label})",
        write_config=lambda path, run: write_config(path, run, yookassa_port),
        env=dict(base.env, YOOKASSA_SECRET_KEY=secret),
        # the YooMoney load only: the YooKassa payments go to users of their own
        payments_sql=wb.TOPUP_PAYMENTS_SQL + " WHERE provider = 'yoomoney'",
        accounts_sql=wb.TOPUP_ACCOUNTS_SQL + f" WHERE tg_id < {YOOKASSA_USERS}")
    run = wb.Run(contender, work / label.replace(" ", "_"), wb.free_port(), secret, "FULL",
                 args.build)
    server = wb.Server(run)
    slow = None
    try:
        why = server.wait_healthy()
        if why:
            raise RuntimeError(f"topup-bot did not start: {why}: {server.log_tail()}")
        if stalled:
            slow = StalledNotifications(run.port, ids, stalled, args.delay_ms / 1000, spread)
            slow.start()
            time.sleep(args.delay_ms / 1000)  # every sender is in its first lookup by now
        presses = math.ceil(args.presses_per_s * (args.warmup + args.duration))
        server.stub.start_presses(presses, round(1000 / args.presses_per_s), "pay_yoomoney",
                                  chat0)
        count = max(args.min_bodies, math.ceil(2 * args.rate * (args.warmup + args.duration)))
        load = wb.run_wrk(run.port, pools.get(count), args.connections, args, work)
        stub = server.stub.stats()
        alive = server.alive()
    finally:
        if slow:
            slow.stop()
        server.stop()
    answered = load.warmup.ok + load.measured.ok
    problems = wb.check_credits(contender, run.store(), pools, answered)
    if not alive:
        problems.append("the bot exited during the run")
    if load.measured.other or load.measured.unanswered:
        problems.append(f"YooMoney: {load.measured.other} other statuses {load.codes}, "
                        f"{load.measured.unanswered} unanswered")
    press = stub["presses"]
    if press["unanswered"]:
        problems.append(f"{press['unanswered']} of {press['queued']} presses unanswered")
    result = {
        "label": label, "stalled": stalled, "spread": spread, "problems": problems,
        "yoomoney": {"credited_per_s": load.measured.ok / load.seconds,
                     "sent_per_s": load.measured.sent / load.seconds,
                     "p50_ms": load.percentile_ms(50), "p99_ms": load.percentile_ms(99),
                     "p999_ms": load.percentile_ms(99.9)},
        "presses": dict(percentiles([us / 1000 for us in press["latency_us"]]),
                        queued=press["queued"]),
    }
    if slow:
        result["yookassa"] = dict(percentiles(slow.latency_ms), statuses=slow.statuses)
        if set(slow.statuses) - {200}:
            problems.append(f"YooKassa notifications answered {slow.statuses}")
    if not args.keep:
        shutil.rmtree(run.dir, ignore_errors=True)
    return result


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=wb.ROOT / "build")
    p.add_argument("--delay-ms", type=int, default=2000, help="the YooKassa API's delay (2000)")
    p.add_argument("--stalled", type=int, default=200,
                   help="YooKassa notifications kept in flight in the slow run (200)")
    p.add_argument("--rate", type=float, default=1000, help="YooMoney notifications/s (1000)")
    p.add_argument("--connections", type=int, default=16, help="for the YooMoney load (16)")
    p.add_argument("--presses-per-s", type=float, default=20, help="menu presses/s (20)")
    p.add_argument("--duration", type=float, default=8, help="measured seconds per run (8)")
    p.add_argument("--warmup", type=float, default=1)
    p.add_argument("--grace", type=float, default=2)
    p.add_argument("--min-bodies", type=int, default=20_000)
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of each kind; the figures are their medians (3)")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--json", type=Path, help="write the figures here")
    args = p.parse_args()
    if args.rate <= 0 or args.presses_per_s <= 0 or args.stalled < 1 or args.repeat < 1:
        p.error("--rate, --presses-per-s, --stalled and --repeat must be positive")

    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="slow-provider-bench-"))
    # Enough payments for every notification the slow runs can send: one per stalled slot per
    # delay, with room to spare.
    payments = 2 * (math.ceil(args.stalled * (args.warmup + args.duration + args.grace + 4)
                              / (args.delay_ms / 1000)) + args.stalled)
    emulator = Process([args.build / "bin" / "slow_yookassa", "--listen", "127.0.0.1:0",
                        "--delay-ms", args.delay_ms, "--payments", payments,
                        "--first-user", YOOKASSA_USERS, "--ids-file", work / "ids.txt",
                        "--port-file", work / "yookassa.port"], work / "yookassa.log",
                       env=dict(os.environ, YOOKASSA_SECRET_KEY=secret))
    results: list[dict] = []
    raw: list[dict] = []
    try:
        port = wait_for_port(work / "yookassa.port", emulator, "slow_yookassa")
        ids = (work / "ids.txt").read_text().split()
        pools = wb.Pools(work, secret)
        runs = (("alone", 0, True),
                (f"{args.stalled} YooKassa lookups stalled, ending evenly", args.stalled, True),
                (f"{args.stalled} YooKassa lookups stalled, ending together", args.stalled,
                 False))
        # The kinds of run take turns, so that a passing hiccup of the machine (a slow fsync)
        # lands in one repetition of one kind, and the median leaves it out.
        for repetition in range(args.repeat):
            for i, (label, stalled, spread) in enumerate(runs):
                print(f"slow provider: {label}, repetition {repetition + 1}", flush=True)
                chat0 = PRESS_CHAT + (repetition * len(runs) + i) * 10_000_000
                raw.append(one_run(label, stalled, spread, args, work, secret, ids, port, pools,
                                   chat0))
                print(json.dumps(raw[-1]), flush=True)
        results = [combine([r for r in raw if r["label"] == label]) for label, _, _ in runs]
    finally:
        emulator.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    cores = len(os.sched_getaffinity(0))
    out = {"meta": {"cores": cores, "delay_ms": args.delay_ms, "rate": args.rate,
                    "connections": args.connections, "presses_per_s": args.presses_per_s,
                    "duration_s": args.duration, "warmup_s": args.warmup,
                    "stalled": args.stalled, "repeat": args.repeat,
                    "command": shlex.join([sys.executable] + sys.argv)},
           "results": results, "runs": raw}
    if args.json:
        args.json.write_text(json.dumps(out, indent=1).replace("NaN", "null"), encoding="utf-8")
    return 1 if any(r["problems"] for r in raw) else 0


if __name__ == "__main__":
    sys.exit(main())
