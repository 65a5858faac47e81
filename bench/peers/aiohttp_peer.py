#!/usr/bin/python3
"""Benchmark peer: the YooMoney notification webhook on aiohttp + the standard sqlite3 module.

One process, one event loop. The blocking SQLite work runs on a single worker thread that owns
the one connection, so the loop keeps serving while a commit waits for the disk.
"""

import argparse
import asyncio
import datetime
import hashlib
import hmac
import math
import os
import sqlite3
import sys
from concurrent.futures import ThreadPoolExecutor

from aiohttp import web

HASH_FIELDS = ("notification_type", "operation_id", "amount", "currency", "datetime", "sender",
               "codepro")
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
MAX_EXACT_KOPECKS = 2**53

SCHEMA = """
CREATE TABLE IF NOT EXISTS accounts (
  tg_id INTEGER PRIMARY KEY,
  balance_kopecks INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS payments (
  id INTEGER PRIMARY KEY,
  tg_id INTEGER NOT NULL,
  amount_kopecks INTEGER NOT NULL,
  provider TEXT NOT NULL,
  provider_payment_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (provider, provider_payment_id)
);
"""
INSERT_PAYMENT = """
INSERT INTO payments (tg_id, amount_kopecks, provider, provider_payment_id, created_at)
VALUES (?, ?, 'yoomoney', ?, ?)
ON CONFLICT (provider, provider_payment_id) DO NOTHING
"""
CREDIT_ACCOUNT = """
INSERT INTO accounts (tg_id, balance_kopecks) VALUES (?, ?)
ON CONFLICT (tg_id) DO UPDATE SET balance_kopecks = balance_kopecks + excluded.balance_kopecks
"""


class Store:
    """The one SQLite connection; used only from the single worker thread."""

    def __init__(self, path: str, synchronous: str) -> None:
        self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self._db.execute("PRAGMA journal_mode = WAL")
        self._db.execute(f"PRAGMA synchronous = {synchronous}")
        self._db.execute("PRAGMA busy_timeout = 5000")
        mode = self._db.execute("PRAGMA journal_mode").fetchone()[0]
        sync = self._db.execute("PRAGMA synchronous").fetchone()[0]
        if mode != "wal" or sync != {"NORMAL": 1, "FULL": 2}[synchronous]:
            raise RuntimeError("the database did not take WAL and the synchronous setting")
        self._db.executescript(SCHEMA)

    def credit(self, user_id: int, kopecks: int, operation_id: str) -> bool:
        """Records and credits in one transaction; a known operation_id changes nothing."""
        now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        db = self._db
        db.execute("BEGIN IMMEDIATE")
        try:
            inserted = db.execute(INSERT_PAYMENT, (user_id, kopecks, operation_id, now)).rowcount
            if inserted == 1:
                db.execute(CREDIT_ACCOUNT, (user_id, kopecks))
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return inserted == 1

    def close(self) -> None:
        self._db.close()


def signature_valid(form, secret: str) -> bool:
    got = form.get("sha1_hash")
    if got is None:
        return False
    parts = [form.get(name, "None") for name in HASH_FIELDS]
    parts += [secret, form.get("label", "None")]
    expected = hashlib.sha1("&".join(parts).encode("utf-8")).hexdigest()
    return hmac.compare_digest(expected.encode("ascii"), got.encode("utf-8"))


def parse_credit(form):
    """(user_id, kopecks, operation_id), or None when a value does not convert."""
    operation_id = form.get("operation_id")
    label = form.get("label")
    withdraw = form.get("withdraw_amount")
    # Nothing to key the credit on without an operation_id.
    if operation_id is None or label is None or withdraw is None:
        return None
    try:
        user_id = int(label)
        amount = float(withdraw)
    except ValueError:
        return None
    if not math.isfinite(amount) or not INT64_MIN <= user_id <= INT64_MAX:
        return None
    kopecks = round(amount * 100)
    if abs(kopecks) > MAX_EXACT_KOPECKS:
        return None
    return user_id, kopecks, operation_id


def make_app(store: Store, secret: str) -> web.Application:
    worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="sqlite")

    async def healthz(_request: web.Request) -> web.Response:
        return web.Response(text="ok")

    async def yoomoney(request: web.Request) -> web.Response:
        form = await request.post()  # MultiDict: get() gives the first value of a repeated field
        if not signature_valid(form, secret):
            return web.Response(status=400)
        credit = parse_credit(form)
        if credit is None:
            return web.Response(status=400)
        await asyncio.get_running_loop().run_in_executor(worker, store.credit, *credit)
        return web.Response(status=200)

    async def close(_app: web.Application) -> None:
        worker.shutdown(wait=True)
        store.close()

    # Same body limit as the bot's webhook server.
    app = web.Application(client_max_size=65536)
    app.router.add_get("/healthz", healthz)
    app.router.add_post("/webhooks/yoomoney", yoomoney)
    app.on_cleanup.append(close)
    return app


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--db", default="peer.db")
    parser.add_argument("--secret", help="default: environment YOOMONEY_SECRET_KEY")
    parser.add_argument("--synchronous", default="FULL", type=str.upper,
                        choices=("FULL", "NORMAL"))
    args = parser.parse_args()

    secret = args.secret or os.environ.get("YOOMONEY_SECRET_KEY")
    if not secret:
        print("aiohttp_peer: no secret: pass --secret or set YOOMONEY_SECRET_KEY", file=sys.stderr)
        return 2

    store = Store(args.db, args.synchronous)
    print(f"aiohttp_peer: listening on {args.host}:{args.port}, synchronous={args.synchronous}",
          file=sys.stderr, flush=True)
    # No access log: nothing is written per request.
    web.run_app(make_app(store, secret), host=args.host, port=args.port, access_log=None,
                print=None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
