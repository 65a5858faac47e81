#!/usr/bin/python3
"""First reply in webhook mode: from the moment a chat's first update (/start) is posted to a
host's Telegram route to the moment bench/telegram_stub takes the bot's sendMessage for that chat.
One host and two hosts (each update posted to one of them in turn), with the dialogues in memory,
on PostgreSQL and on Redis; the accounts on one throw-away PostgreSQL in every case, so that only
the dialogue store and its coordination differ. Updates go one at a time, each of a chat of its
own; the hosts run for --settle seconds before the first one, so that they have seen each other.
Prints one table line per case (median, p90 and the slowest of --samples)."""

import argparse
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
sys.path.insert(0, str(BENCH / "load"))
sys.dont_write_bytecode = True
from procs import PostgresServer, Process, TelegramStub, free_port, http_status  # noqa: E402
from webhook_bench import TOPUP_LOG_AND_MODULE  # noqa: E402

ROOT = BENCH.parent
TOKEN = "1:bench"
WEBHOOK_SECRET = "bench_first-reply"
FIRST_CHAT = 7_000_000_000


class RedisServer:
    """A throw-away redis-server on a free loopback port, nothing kept on disk."""

    def __init__(self, work: Path) -> None:
        self.dir = work / "redis"
        self.dir.mkdir()
        self.port = free_port()
        self.process = Process(["redis-server", "--port", self.port, "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--dir", self.dir],
                               self.dir / "redis.log")
        deadline = time.monotonic() + 10
        while b"Ready to accept connections" not in (self.dir / "redis.log").read_bytes():
            if not self.process.alive() or time.monotonic() > deadline:
                raise RuntimeError(f"redis-server did not start: {self.process.log_tail()}")
            time.sleep(0.02)
        self.url = f"redis://127.0.0.1:{self.port}"

    def stop(self) -> None:
        self.process.stop()


def write_config(path: Path, stub: TelegramStub, accounts: str, dialogue: str) -> None:
    path.write_text(
        "# Written by bench/first_reply_bench.py.\n"
        "[telegram]\n"
        f'api_url = "{stub.url}"  # bench/telegram_stub\n'
        'mode = "webhook"\n'
        'webhook_url = "https://example.org/webhooks/telegram"\n'
        "\n"
        "[store]\n"
        f"accounts = {json.dumps(accounts)}\n"
        f"dialogue = {json.dumps(dialogue)}\n"
        "\n"
        "[metrics]\n"
        'listen = "127.0.0.1:0"  # several hosts on one machine\n'
        "\n" + TOPUP_LOG_AND_MODULE,
        encoding="utf-8")


def start_update(update_id: int, chat: int) -> bytes:
    user = {"id": chat, "is_bot": False, "first_name": "Bench"}
    return json.dumps({"update_id": update_id, "message": {
        "message_id": 1, "date": int(time.time()), "text": "/start", "from": user,
        "chat": {"id": chat, "type": "private", "first_name": "Bench"}}}).encode()


def reply_at(stub: TelegramStub, chat: int, timeout: float = 10) -> float:
    """When the stub took the bot's first sendMessage for the chat (CLOCK_MONOTONIC seconds)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for taken_chat, at in stub.messages():
            if taken_chat == chat:
                return at
        time.sleep(0.005)
    raise RuntimeError(f"no reply to chat {chat} within {timeout:g} s")


def one_case(label: str, dialogue: str, hosts: int, args, work: Path, pg: PostgresServer,
             first_chat: int) -> dict:
    dir = work / f"{label}-{hosts}-{first_chat}"
    dir.mkdir()
    database = f"first_reply_{label}_{hosts}_{first_chat}"
    pg.create_database(database)
    stub = TelegramStub(args.build, dir)
    config = dir / "topup.toml"
    accounts = pg.uri(database)
    write_config(config, stub, accounts, accounts if dialogue == "postgresql" else dialogue)
    started = []
    try:
        for i in range(hosts):
            port = free_port()
            env = dict(os.environ, TELEGRAM_BOT_TOKEN=TOKEN,
                       TELEGRAM_WEBHOOK_SECRET=WEBHOOK_SECRET, YOOMONEY_SECRET_KEY="bench",
                       TOPUP_HTTP_LISTEN=f"127.0.0.1:{port}",
                       **pg.env)
            host = Process([args.build / "bin" / "topup-bot", "run", "--config", config],
                           dir / f"host{i}.log", env=env)
            started.append((host, port))
            why = host.wait_http_ok(f"http://127.0.0.1:{port}/healthz")
            if why:
                raise RuntimeError(f"host {i} of {label}: {why}: {host.log_tail()}")
        time.sleep(args.settle)
        latencies_ms = []
        headers = {"Content-Type": "application/json",
                   "X-Telegram-Bot-Api-Secret-Token": WEBHOOK_SECRET}
        for i in range(args.samples):
            chat = first_chat + i
            _, port = started[i % hosts]
            body = start_update(1000 + i, chat)
            posted = time.monotonic()
            status, answer = http_status(f"http://127.0.0.1:{port}/webhooks/telegram",
                                         timeout=10, data=body, headers=headers)
            if status != 200:
                raise RuntimeError(f"{label}: the webhook answered {status}: {answer!r}")
            latencies_ms.append((reply_at(stub, chat) - posted) * 1000)
            time.sleep(args.pause)
    finally:
        for host, _ in started:
            host.stop()
        stub.stop()
        pg.drop_database(database)
    ordered = sorted(latencies_ms)
    return {"dialogue": label, "hosts": hosts, "samples": len(ordered),
            "median_ms": statistics.median(ordered),
            "p90_ms": ordered[max(0, int(0.9 * len(ordered)) - 1)], "max_ms": ordered[-1]}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--samples", type=int, default=60, help="updates per case (60)")
    p.add_argument("--settle", type=float, default=4.0,
                   help="seconds the hosts run before the first update (4)")
    p.add_argument("--pause", type=float, default=0.02, help="seconds between updates (0.02)")
    p.add_argument("--cases", default="memory:1,postgresql:1,postgresql:2,redis:1,redis:2",
                   help="dialogues:hosts, comma-separated (every case)")
    p.add_argument("--json", type=Path, help="write the figures here")
    args = p.parse_args()
    if args.samples < 1:
        p.error("--samples must be positive")

    work = Path(tempfile.mkdtemp(prefix="first-reply-bench-"))
    pg = PostgresServer()
    redis = None
    results = []
    try:
        redis = RedisServer(work)
        # On PostgreSQL the dialogues share the case's database with the accounts.
        settings = {"memory": "memory", "postgresql": "postgresql", "redis": redis.url}
        cases = [(label, settings[label], int(hosts))
                 for label, hosts in (case.split(":") for case in args.cases.split(","))]
        for n, (label, dialogue, hosts) in enumerate(cases):
            results.append(one_case(label, dialogue, hosts, args, work, pg,
                                    FIRST_CHAT + n * 1_000_000))
            print(json.dumps(results[-1]), flush=True)
    finally:
        if redis:
            redis.stop()
        pg.stop()
        shutil.rmtree(work, ignore_errors=True)
    command = shlex.join([sys.executable] + sys.argv)
    print(f"\n{len(os.sched_getaffinity(0))} cores; `{command}`\n")
    print("| dialogues | hosts | first reply median | p90 | slowest |")
    print("|---|---|---|---|---|")
    for r in results:
        print(f"| {r['dialogue']} | {r['hosts']} | {r['median_ms']:.2f} ms | {r['p90_ms']:.2f} ms "
              f"| {r['max_ms']:.2f} ms |")
    if args.json:
        args.json.write_text(json.dumps({"command": command, "results": results}, indent=1),
                             encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
