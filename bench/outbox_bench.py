#!/usr/bin/python3
"""The durable outbox's sender: how fast it drains a backlog, and how it keeps Telegram's pace.

For each store (SQLite, and PostgreSQL on a throw-away durable server), topup-bot with a
bench/telegram_stub as its Bot API:

1. Throughput, pacing off (`[outbox] global_per_second = 0`, `chat_per_second = 0`): the stub
   answers every sendMessage with a 429 (retry after 1 s) while wrk posts signed YooMoney
   notifications for a few seconds, so that every credit's message waits in the store's outbox;
   then the stub takes messages again, and the sender drains the backlog (about 8 messages to each
   of 10,000 chats). Messages per second: from the first message the stub took to the last.
2. Pacing on (30 a second in all, 1 a second in one chat, Telegram's figures): notifications
   posted one after another at --rate a second (at most the pace), each for a chat of its own; the
   delay of each message is from the moment its notification was answered 200 (the credit
   committed just before) to the moment the stub took it. Then a burst of --burst notifications
   at once, a tenth of them to a few chats ten times each: the stub's receive times must show no
   more than 30 messages in any one-second window and no chat two messages less than a second
   apart (less a loopback margin).

Every credit is checked in the store afterwards, and the stub must have taken exactly one message
per credit, each chat as many as it was credited.
"""

import argparse
import bisect
import dataclasses
import functools
import http.client
import json
import math
import os
import secrets
import shlex
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH / "load"))
sys.dont_write_bytecode = True
import bodies  # noqa: E402
import webhook_bench as wb  # noqa: E402
from procs import PostgresServer  # noqa: E402

PACE = (30, 1)  # Telegram's: messages a second in all, in one chat
DRAIN_TIMEOUT_S = 120
# Two messages to one chat taken closer than this do break the pace; a little less than a second
# apart is loopback jitter between two sends a second apart.
CHAT_GAP_MARGIN_S = 0.02
FIRST_PACED_USER = 8_000_000_000  # apart from the load's users


def ours(store: str, pacing: tuple[float, float]) -> wb.Contender:
    base = next(c for c in wb.STORES[store] if c.name == "topup-bot")
    return dataclasses.replace(base, write_config=functools.partial(wb.write_topup_config,
                                                                       pacing=pacing))


def percentile(values: list[float], p: float) -> Optional[float]:
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(1, math.ceil(p / 100 * len(ordered))) - 1]


def most_in_a_second(times: list[float]) -> int:
    """The most receive times in any window [t, t + 1 s)."""
    times = sorted(times)
    return max((bisect.bisect_left(times, t + 1.0) - i for i, t in enumerate(times)), default=0)


def least_chat_gap(taken: list[tuple[int, float]]) -> Optional[float]:
    last: dict[int, float] = {}
    least = None
    for chat, at in sorted(taken, key=lambda x: x[1]):
        if chat in last:
            gap = at - last[chat]
            least = gap if least is None else min(least, gap)
        last[chat] = at
    return least


def check_messages(run: wb.Run, taken: list[tuple[int, float]], credited: int) -> list[str]:
    """Exactly one message per credit, each chat as many as it was credited."""
    problems, tables = run.store().read("SELECT tg_id, count(*) FROM payments GROUP BY tg_id")
    if not tables:
        return problems
    per_chat: dict[int, int] = {}
    for chat, _ in taken:
        per_chat[chat] = per_chat.get(chat, 0) + 1
    if len(taken) != credited:
        problems.append(f"the stub took {len(taken)} messages for {credited} credits")
    if per_chat != dict(tables[0]):
        problems.append("the messages per chat differ from the credits per user")
    return problems


def wait_for(stub, count: int, timeout: float) -> int:
    deadline = time.monotonic() + timeout
    taken = stub.stats()["sendMessage"]
    while taken < count and time.monotonic() < deadline:
        time.sleep(0.05)
        taken = stub.stats()["sendMessage"]
    return taken


def throughput(store: str, args, work: Path, pools: wb.Pools, secret: str,
               pg: Optional[PostgresServer]) -> dict:
    c = ours(store, (0, 0))
    run = wb.fresh_run(c, work / f"drain-{store}", secret, "FULL", args.build, pg)
    server = wb.Server(run)
    out: dict = {"store": store, "problems": []}
    try:
        why = server.wait_healthy()
        if why:
            return dict(out, problems=[f"{why}: {server.log_tail()}"])
        server.stub.refuse_messages(True)
        load = wb.run_wrk(run.port, pools.get(args.min_bodies), args.connections,
                          argparse.Namespace(warmup=1, duration=args.backlog_seconds, grace=2,
                                             rate=0), work)
        credited = load.warmup.ok + load.measured.ok
        refused = server.stub.stats()
        flip = time.monotonic()
        server.stub.refuse_messages(False)
        got = wait_for(server.stub, credited, DRAIN_TIMEOUT_S)
        time.sleep(wb.NOTIFY_QUIET_S)  # nothing more may come
        taken = server.stub.messages()
    finally:
        server.stop()
    out["problems"] += wb.check_credits(c, run.store(), pools, credited)
    out["problems"] += check_messages(run, taken, credited)
    if refused["sendMessage"]:
        out["problems"].append(f"{refused['sendMessage']} messages were taken while refused")
    if got < credited:
        out["problems"].append(f"only {got} of {credited} messages within {DRAIN_TIMEOUT_S} s")
    if not args.keep:
        wb.discard(run)
    if len(taken) < 2:
        return out
    first, last = taken[0][1], taken[-1][1]
    return dict(out, backlog=credited, chats=len({chat for chat, _ in taken}),
                refused_while_queued=refused["refused"],
                messages_per_s=(len(taken) - 1) / (last - first),
                first_after_s=first - flip, drained_after_s=last - flip,
                most_in_a_second=most_in_a_second([at for _, at in taken]))


def post(conn: http.client.HTTPConnection, body: str) -> int:
    conn.request("POST", wb.ROUTE, body=body,
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    answer = conn.getresponse()
    answer.read()
    return answer.status


def notification(secret: str, op: str, user: int) -> str:
    fields = {"notification_type": "p2p-incoming", "operation_id": op, "amount": "298.50",
              "withdraw_amount": "300.00", "currency": "643",
              "datetime": "2025-03-01T12:00:00.000+03:00", "sender": "41001000040",
              "codepro": "false", "label": str(user), "unaccepted": "false"}
    return bodies.encode(list(fields.items()) + [("sha1_hash", bodies.sign(fields, secret))])


def paced(store: str, args, work: Path, pools: wb.Pools, secret: str,
          pg: Optional[PostgresServer]) -> dict:
    c = ours(store, PACE)
    run = wb.fresh_run(c, work / f"paced-{store}", secret, "FULL", args.build, pg)
    server = wb.Server(run)
    out: dict = {"store": store, "problems": [], "rate": args.rate, "seconds": args.seconds,
                 "burst": args.burst}
    answered: dict[int, float] = {}  # chat -> when its notification was answered 200
    statuses: dict[int, int] = {}
    try:
        why = server.wait_healthy()
        if why:
            return dict(out, problems=[f"{why}: {server.log_tail()}"])
        conn = http.client.HTTPConnection("127.0.0.1", run.port, timeout=10)
        steady = int(args.rate * args.seconds)
        start = time.monotonic() + 0.2
        for i in range(steady):
            time.sleep(max(0.0, start + i / args.rate - time.monotonic()))
            user = FIRST_PACED_USER + i
            status = post(conn, notification(secret, f"9{i:017d}", user))
            statuses[status] = statuses.get(status, 0) + 1
            if status == 200:
                answered[user] = time.monotonic()
        # The burst: most notifications for chats of their own, a tenth for a few chats ten times.
        repeated = args.burst // 10
        burst_users = ([FIRST_PACED_USER + steady + i for i in range(args.burst - repeated)]
                       + [FIRST_PACED_USER + steady + args.burst + i % (repeated // 10 or 1)
                          for i in range(repeated)])
        burst_at = time.monotonic()
        for i, user in enumerate(burst_users):
            status = post(conn, notification(secret, f"8{i:017d}", user))
            statuses[status] = statuses.get(status, 0) + 1
        burst_posted = time.monotonic() - burst_at
        conn.close()
        credited = statuses.get(200, 0)
        wait_for(server.stub, credited, args.burst / PACE[0] + 30)
        time.sleep(wb.NOTIFY_QUIET_S)
        taken = server.stub.messages()
    finally:
        server.stop()
    if set(statuses) != {200}:
        out["problems"].append(f"statuses other than 200: {statuses}")
    problems, tables = run.store().read("SELECT count(*) FROM payments")
    out["problems"] += problems
    if tables and tables[0][0][0] != credited:
        out["problems"].append(f"{tables[0][0][0]} payments for {credited} answers 200")
    out["problems"] += check_messages(run, taken, credited)
    if not args.keep:
        wb.discard(run)
    received = {chat: at for chat, at in reversed(taken)}  # a chat's first message
    delays = [(received[chat] - at) * 1000 for chat, at in answered.items() if chat in received]
    burst_taken = [at for chat, at in taken if chat > FIRST_PACED_USER + steady - 1]
    most = most_in_a_second([at for _, at in taken])
    gap = least_chat_gap(taken)
    if most > PACE[0]:
        out["problems"].append(f"{most} messages taken within one second")
    if gap is not None and gap < 1 / PACE[1] - CHAT_GAP_MARGIN_S:
        out["problems"].append(f"two messages to one chat {gap * 1000:.0f} ms apart")
    return dict(out, credited=credited, steady=len(delays),
                delay_p50_ms=percentile(delays, 50), delay_p99_ms=percentile(delays, 99),
                delay_max_ms=max(delays, default=None), most_in_a_second=most,
                least_chat_gap_ms=None if gap is None else gap * 1000,
                burst_posted_s=burst_posted,
                burst_drained_s=(max(burst_taken) - burst_at) if burst_taken else None,
                burst_per_s=((len(burst_taken) - 1) / (max(burst_taken) - min(burst_taken))
                             if len(burst_taken) > 1 else None))


def report(results: dict, meta: dict) -> str:
    lines = ["# The outbox's sender", "", f"- {meta['cores']} cores; command: `{meta['command']}`",
             "", "| store | backlog | chats | messages/s | first after | drained after | "
             "most in 1 s | problems |", "|---|---:|---:|---:|---:|---:|---:|---|"]
    for r in results["throughput"]:
        lines.append(f"| {r['store']} | {r.get('backlog', '—')} | {r.get('chats', '—')} | "
                     f"{r.get('messages_per_s', 0):,.0f} | {r.get('first_after_s', 0):.2f} s | "
                     f"{r.get('drained_after_s', 0):.2f} s | {r.get('most_in_a_second', '—')} | "
                     f"{'; '.join(r['problems']) or 'none'} |")
    lines += ["", "| store | credits/s | credits | delay p50 ms | p99 ms | max ms | most in 1 s "
              "| least chat gap ms | burst drained | problems |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in results["paced"]:
        lines.append(f"| {r['store']} | {r['rate']:g} | {r.get('credited', '—')} | "
                     f"{r.get('delay_p50_ms') or 0:.1f} | {r.get('delay_p99_ms') or 0:.1f} | "
                     f"{r.get('delay_max_ms') or 0:.1f} | {r.get('most_in_a_second', '—')} | "
                     f"{r.get('least_chat_gap_ms') or 0:.0f} | "
                     f"{r.get('burst_drained_s') or 0:.1f} s | "
                     f"{'; '.join(r['problems']) or 'none'} |")
    return "\n".join(lines) + "\n"


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stores", default="sqlite,postgresql", help="stores (sqlite,postgresql)")
    p.add_argument("--connections", type=int, default=64,
                   help="wrk connections that make the backlog (64)")
    p.add_argument("--backlog-seconds", type=float, default=3,
                   help="measured seconds of the load that makes the backlog (3)")
    p.add_argument("--min-bodies", type=int, default=300_000)
    p.add_argument("--rate", type=float, default=30,
                   help="credits a second in the paced run, at most the pace of 30 (30)")
    p.add_argument("--seconds", type=float, default=15, help="seconds of the paced run (15)")
    p.add_argument("--burst", type=int, default=300, help="notifications in the burst (300)")
    p.add_argument("--build", type=Path, default=wb.ROOT / "build")
    p.add_argument("--tmp-dir", type=Path, default=None)
    p.add_argument("--keep", action="store_true", help="keep the run directories")
    p.add_argument("--out", type=Path, default=BENCH / "results" / "outbox.md")
    p.add_argument("--json", type=Path, default=None, help="also write the results as JSON")
    args = p.parse_args()
    args.stores = [s for s in args.stores.split(",") if s.strip()]
    unknown = [s for s in args.stores if s not in wb.STORES]
    if unknown:
        p.error(f"unknown store {', '.join(unknown)}")
    if not 0 < args.rate <= PACE[0]:
        p.error(f"--rate must be at most the pace, {PACE[0]} a second")
    return args


def main() -> int:
    args = parse_args()
    bodies.self_test()
    if shutil.which("wrk") is None:
        print("outbox_bench: wrk is not installed (Debian package wrk)", file=sys.stderr)
        return 2
    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="outbox-bench-", dir=args.tmp_dir))
    pools = wb.Pools(work, secret)
    results: dict = {"throughput": [], "paced": []}
    try:
        for store in args.stores:
            pg = PostgresServer(args.tmp_dir) if store == "postgresql" else None
            try:
                print(f"{store}: throughput", flush=True)
                results["throughput"].append(throughput(store, args, work, pools, secret, pg))
                print(f"  {results['throughput'][-1]}", flush=True)
                print(f"{store}: paced", flush=True)
                results["paced"].append(paced(store, args, work, pools, secret, pg))
                print(f"  {results['paced'][-1]}", flush=True)
            finally:
                if pg:
                    pg.stop()
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    meta = {"cores": len(os.sched_getaffinity(0)), "pace": PACE,
            "command": shlex.join([sys.executable] + sys.argv)}
    text = report(results, meta)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text, encoding="utf-8")
    print(text)
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(dict(results, meta=meta), indent=1), encoding="utf-8")
    failed = any(r["problems"] for kind in results.values() for r in kind)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
