#!/usr/bin/python3
"""Benchmark peer: the YooMoney notification webhook on aiohttp + asyncpg (PostgreSQL).

One process, one event loop, asyncpg's connection pool with its defaults (10 connections). Each
notification is one transaction: insert the payment or nothing (its key is unique), credit the
account only if the payment was inserted, commit, answer 200.
"""

import argparse
import os
import sys

import asyncpg
from aiohttp import web

sys.dont_write_bytecode = True  # no __pycache__ left beside the peers
from aiohttp_peer import parse_credit, signature_valid  # noqa: E402

SCHEMA = """
CREATE TABLE IF NOT EXISTS accounts (
  tg_id bigint PRIMARY KEY,
  balance_kopecks bigint NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS payments (
  id bigserial PRIMARY KEY,
  tg_id bigint NOT NULL,
  amount_kopecks bigint NOT NULL,
  provider text NOT NULL,
  provider_payment_id text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (provider, provider_payment_id)
);
"""
INSERT_PAYMENT = """
INSERT INTO payments (tg_id, amount_kopecks, provider, provider_payment_id)
VALUES ($1, $2, 'yoomoney', $3)
ON CONFLICT (provider, provider_payment_id) DO NOTHING
"""
CREDIT_ACCOUNT = """
INSERT INTO accounts (tg_id, balance_kopecks) VALUES ($1, $2)
ON CONFLICT (tg_id) DO UPDATE SET balance_kopecks = accounts.balance_kopecks + excluded.balance_kopecks
"""


async def credit(pool: asyncpg.Pool, user_id: int, kopecks: int, operation_id: str) -> bool:
    """Records and credits in one transaction; a known operation_id changes nothing."""
    async with pool.acquire() as con:
        async with con.transaction():
            status = await con.execute(INSERT_PAYMENT, user_id, kopecks, operation_id)
            inserted = status == "INSERT 0 1"
            if inserted:
                await con.execute(CREDIT_ACCOUNT, user_id, kopecks)
    return inserted


def make_app(dsn: str, secret: str) -> web.Application:
    async def healthz(_request: web.Request) -> web.Response:
        return web.Response(text="ok")

    async def yoomoney(request: web.Request) -> web.Response:
        form = await request.post()  # MultiDict: get() gives the first value of a repeated field
        if not signature_valid(form, secret):
            return web.Response(status=400)
        parsed = parse_credit(form)
        if parsed is None:
            return web.Response(status=400)
        await credit(request.app["pool"], *parsed)
        return web.Response(status=200)

    async def open_pool(app: web.Application) -> None:
        # The password comes from PGPASSWORD (or a password file), as libpq's would.
        app["pool"] = await asyncpg.create_pool(dsn)
        async with app["pool"].acquire() as con:
            await con.execute(SCHEMA)

    async def close_pool(app: web.Application) -> None:
        await app["pool"].close()

    # Same body limit as the bot's webhook server.
    app = web.Application(client_max_size=65536)
    app.router.add_get("/healthz", healthz)
    app.router.add_post("/webhooks/yoomoney", yoomoney)
    app.on_startup.append(open_pool)
    app.on_cleanup.append(close_pool)
    return app


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--dsn", required=True, help="postgresql://user@host:port/database")
    parser.add_argument("--secret", help="default: environment YOOMONEY_SECRET_KEY")
    args = parser.parse_args()

    secret = args.secret or os.environ.get("YOOMONEY_SECRET_KEY")
    if not secret:
        print("aiohttp_pg_peer: no secret: pass --secret or set YOOMONEY_SECRET_KEY",
              file=sys.stderr)
        return 2
    print(f"aiohttp_pg_peer: listening on {args.host}:{args.port}", file=sys.stderr, flush=True)
    # No access log: nothing is written per request.
    web.run_app(make_app(args.dsn, secret), host=args.host, port=args.port, access_log=None,
                print=None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
