#!/usr/bin/python3
"""Payment-webhook throughput: our bot and peer servers crediting YooMoney notifications.

For each contender and each number of keep-alive connections: a fresh directory and database,
start the server, wait for GET /healthz, warm it up, post signed notifications (each a fresh
operation_id) for a fixed time with wrk, stop it, then check in its database that every 200 is one
payment row with the amount and user that were sent, and that the balances add up to them. A run
that fails the check is FAILED, not a figure. Results go to a markdown table (--out).
"""

import argparse
import datetime
import functools
import json
import math
import os
import re
import secrets
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH / "load"))
sys.dont_write_bytecode = True  # no __pycache__ left in the tree
import bodies  # noqa: E402
from procs import PostgresServer, Process, TelegramStub, free_port  # noqa: E402

LUA = BENCH / "load" / "webhook.lua"
ROUTE = "/webhooks/yoomoney"
CONNECTIONS = (1, 16, 64, 256)
SECRET_ENV = "YOOMONEY_SECRET_KEY"
HEALTH_TIMEOUT_S = 30
WRK_TIMEOUT_S = 10  # an answer slower than this counts as a wrk timeout (still counted here)
LOAD_PREFIX = 2  # operation_ids of the load: 2 and a 17-digit index
BODIES_PER_S = 4000  # bodies made for each second of a run at first; more when they run out
NOTIFY_WAIT_S = 30  # longest wait for the bot's queued messages after a run
NOTIFY_QUIET_S = 2  # a count that has not grown for this long is final
# The end of topup-bot's settings in every benchmark: the log quiet, the YooMoney module loaded.
TOPUP_LOG_AND_MODULE = (
    "[log]\n"
    'level = "warning"  # nothing per request\n'
    "\n"
    "[modules]\n"
    'load = ["handlers.payments.molvane"]\n'
    "\n"
    "[config]\n"
    "YOOMONEY_ENABLE = true\n"
    'YOOMONEY_ID = "4100"\n')


def write_topup_config(path: Path, run: "Run", group_commit: bool = True,
                       pacing: tuple[float, float] = (0, 0)) -> None:
    """Settings for `topup-bot run`: the webhook server on the port, the store in the database
    (an SQLite file, or the run's PostgreSQL database), the Bot API at the stub, the messages to
    users sent at `pacing` (in all, in one chat, a second; 0: no limit, as the stub takes them as
    fast as they come). The secrets come from the environment, as in production."""
    if run.pg is None and run.sync != "FULL":
        raise ValueError("topup-bot's SQLite store runs synchronous=FULL only")
    accounts = run.pg.uri(run.database) if run.pg else "sqlite:" + str(run.db)
    path.write_text(
        "# Written by bench/webhook_bench.py for one benchmark run.\n"
        "[telegram]\n"
        f'api_url = "http://127.0.0.1:{run.stub_port}"  # bench/telegram_stub\n'
        "\n"
        "[http]\n"
        f'listen = "127.0.0.1:{run.port}"\n'
        "\n"
        "[metrics]\n"
        'listen = "127.0.0.1:0"  # several hosts on one machine\n'
        "\n"
        "[store]\n"
        f"accounts = {json.dumps(accounts)}\n"
        f"group_commit = {'true' if group_commit else 'false'}\n"
        'dialogue = "memory"\n'
        "\n"
        "[outbox]\n"
        f"global_per_second = {pacing[0]:g}\n"
        f"chat_per_second = {pacing[1]:g}\n"
        "\n" + TOPUP_LOG_AND_MODULE,
        encoding="utf-8")


@dataclass(frozen=True)
class Contender:
    """One server under test. Command placeholders: {port} {db} {dsn} {secret} {sync} {config}
    {bench} {root} {build}. Every contender also gets the secret in the environment as
    YOOMONEY_SECRET_KEY, and on PostgreSQL the server's password as PGPASSWORD."""
    name: str
    command: tuple[str, ...]
    ours: bool = False
    needs: tuple[str, ...] = ()  # paths (with placeholders) that must exist, else it is skipped
    missing_note: str = ""
    env: dict[str, str] = field(default_factory=dict)
    sync_modes: tuple[str, ...] = ("FULL", "NORMAL")
    write_config: Optional[Callable[[Path, "Run"], None]] = None
    # Its Bot API calls go to a bench/telegram_stub started with it ({stub_port} in the settings),
    # which must have answered sendMessage once per credit.
    telegram_stub: bool = False
    payments_sql: str = "SELECT provider, provider_payment_id, tg_id, amount_kopecks FROM payments"
    accounts_sql: str = "SELECT tg_id, balance_kopecks FROM accounts"


# The same servers on PostgreSQL (--store postgresql): the peers with their usual client library,
# ours with `[store] accounts` at the run's database. The tables are those of the SQLite runs.
PG_CONTENDERS = (
    Contender(
        name="aiohttp+asyncpg",
        command=("/usr/bin/python3", "{bench}/peers/aiohttp_pg_peer.py", "--port", "{port}",
                 "--dsn", "{dsn}"),
        needs=("/usr/bin/python3", "/usr/lib/python3/dist-packages/aiohttp",
               "/usr/lib/python3/dist-packages/asyncpg"),
        missing_note="Debian's python3-aiohttp or python3-asyncpg is not installed",
    ),
    Contender(
        name="fastify+pg",
        command=("node", "{bench}/peers/fastify_pg_peer.js", "--port", "{port}", "--dsn", "{dsn}"),
        needs=("{bench}/peers/node_modules/pg", "{bench}/peers/node_modules/fastify"),
        missing_note="its packages are not installed: run `npm ci` in bench/peers",
        env={"NODE_ENV": "production"},
    ),
)


# topup-bot: [store] group_commit on (ours) and off; its tables keep kopecks in `amount` and
# `balance`. A dummy token: the bot's Bot API calls go to the stub.
TOPUP_ENV = {"TELEGRAM_BOT_TOKEN": "1:bench"}
TOPUP_PAYMENTS_SQL = "SELECT provider, provider_payment_id, tg_id, amount FROM payments"
TOPUP_ACCOUNTS_SQL = "SELECT tg_id, balance FROM accounts"

CONTENDERS = (
    Contender(
        name="aiohttp",
        command=("/usr/bin/python3", "{bench}/peers/aiohttp_peer.py", "--port", "{port}",
                 "--db", "{db}", "--synchronous", "{sync}"),
        needs=("/usr/bin/python3", "/usr/lib/python3/dist-packages/aiohttp"),
        missing_note="Debian's python3-aiohttp is not installed",
    ),
    Contender(
        name="fastify",
        command=("node", "{bench}/peers/fastify_peer.js", "--port", "{port}", "--db", "{db}",
                 "--synchronous", "{sync}"),
        needs=("{bench}/peers/node_modules/better-sqlite3/build/Release/better_sqlite3.node",
               "{bench}/peers/node_modules/fastify"),
        missing_note="its packages are not installed: run `npm ci` in bench/peers",
        env={"NODE_ENV": "production"},
    ),
    Contender(
        name="topup-bot",
        command=("{build}/bin/topup-bot", "run", "--config", "{config}"),
        ours=True,
        needs=("{build}/bin/topup-bot", "{build}/bin/telegram_stub"),
        missing_note="build/bin/topup-bot or build/bin/telegram_stub does not exist (build first)",
        env=TOPUP_ENV,
        sync_modes=("FULL",),
        write_config=write_topup_config,
        telegram_stub=True,
        payments_sql=TOPUP_PAYMENTS_SQL,
        accounts_sql=TOPUP_ACCOUNTS_SQL,
    ),
    Contender(
        name="topup-bot-nogroup",
        command=("{build}/bin/topup-bot", "run", "--config", "{config}"),
        needs=("{build}/bin/topup-bot", "{build}/bin/telegram_stub"),
        missing_note="build/bin/topup-bot or build/bin/telegram_stub does not exist (build first)",
        env=TOPUP_ENV,
        sync_modes=("FULL",),
        write_config=functools.partial(write_topup_config, group_commit=False),
        telegram_stub=True,
        payments_sql=TOPUP_PAYMENTS_SQL,
        accounts_sql=TOPUP_ACCOUNTS_SQL,
    ),
)
PG_CONTENDERS += tuple(c for c in CONTENDERS if c.name.startswith("topup-bot"))
STORES = {"sqlite": CONTENDERS, "postgresql": PG_CONTENDERS}


# ---------------------------------------------------------------------------------------------
# Servers


@dataclass
class Run:
    """Where one start of a contender lives."""
    contender: Contender
    dir: Path
    port: int
    secret: str
    sync: str
    build: Path
    stub_port: int = 0
    # On PostgreSQL: the server, and the database of this start (made fresh by the harness).
    pg: Optional[PostgresServer] = None
    database: str = ""

    @property
    def db(self) -> Path:
        return self.dir / "bench.db"

    @property
    def dsn(self) -> str:
        return self.pg.uri(self.database) if self.pg else ""

    def store(self) -> "Database":
        return PgDatabase(self.pg, self.database) if self.pg else SqliteDatabase(self.db)

    @property
    def config(self) -> Path:
        return self.dir / "topup.toml"

    @property
    def log(self) -> Path:
        return self.dir / "server.log"

    def fill(self, template: str) -> str:
        return template.format(port=self.port, db=self.db, dsn=self.dsn, secret=self.secret,
                               sync=self.sync, config=self.config, bench=BENCH, root=ROOT,
                               build=self.build)


def fresh_run(c: Contender, dir: Path, secret: str, sync: str, build: Path,
              pg: Optional[PostgresServer]) -> Run:
    """A Run in `dir`; on PostgreSQL with an empty database of its own, named after `dir`."""
    run = Run(c, dir, free_port(), secret, sync, build, pg=pg)
    if pg:
        run.database = re.sub(r"[^a-z0-9]+", "_", dir.name.lower())
        pg.create_database(run.database)
    return run


def discard(run: Run) -> None:
    """Removes a run's directory and, on PostgreSQL, its database."""
    shutil.rmtree(run.dir, ignore_errors=True)
    if run.pg:
        run.pg.drop_database(run.database)


def missing_needs(c: Contender, build: Path) -> list[str]:
    fill = {"bench": BENCH, "root": ROOT, "build": build}
    return [n.format(**fill) for n in c.needs if not Path(n.format(**fill)).exists()]


class Server:
    """A started contender (and its Telegram stub), each in its own session."""

    def __init__(self, run: Run) -> None:
        self.run = run
        run.dir.mkdir(parents=True, exist_ok=True)
        self.stub = TelegramStub(run.build, run.dir) if run.contender.telegram_stub else None
        if self.stub:
            run.stub_port = self.stub.port
        if run.contender.write_config:
            run.contender.write_config(run.config, run)
        env = dict(os.environ, **run.contender.env)
        env[SECRET_ENV] = run.secret
        if run.pg:
            env.update(run.pg.env)
        self.process = Process([run.fill(a) for a in run.contender.command], run.log, env=env,
                               cwd=run.dir)
        self.proc = self.process.proc

    def wait_healthy(self) -> Optional[str]:
        """None once GET /healthz answers 200; else why not."""
        return self.process.wait_http_ok(f"http://127.0.0.1:{self.run.port}/healthz",
                                         HEALTH_TIMEOUT_S)

    def alive(self) -> bool:
        return self.process.alive()

    def notifications(self) -> Optional[int]:
        """How many sendMessage calls the stub answered; None without a stub."""
        return self.stub.stats()["sendMessage"] if self.stub else None

    def settled_notifications(self, expected: int) -> Optional[int]:
        """The stub's sendMessage count once it reaches `expected`, or once it has not grown for
        NOTIFY_QUIET_S (at most NOTIFY_WAIT_S in all): the bot sends each message after its 200,
        from a queue, so the last ones may still be on their way when the load ends."""
        told = self.notifications()
        deadline = time.monotonic() + NOTIFY_WAIT_S
        quiet_since = time.monotonic()
        while told is not None and told < expected and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.notifications()
            if now != told:
                told, quiet_since = now, time.monotonic()
            elif time.monotonic() - quiet_since >= NOTIFY_QUIET_S:
                break
        return told

    def stop(self) -> None:
        self.process.stop()
        if self.stub:
            self.stub.stop()

    def log_tail(self, lines: int = 5) -> str:
        return self.process.log_tail(lines, hide=[self.run.secret])


# ---------------------------------------------------------------------------------------------
# Load


class Pools:
    """Signed bodies, made once and grown when a run needs more. Every run has a fresh database,
    so runs may post the same bodies; within a run each is posted once."""

    def __init__(self, dir: Path, secret: str) -> None:
        self.dir = dir
        self.secret = secret
        self.pool: Optional[bodies.Pool] = None

    def get(self, at_least: int) -> bodies.Pool:
        if self.pool is None or self.pool.count < at_least:
            count = max(at_least, 2 * self.pool.count if self.pool else 0)
            t0 = time.monotonic()
            self.pool = bodies.Pool(self.dir / "bodies.txt", LOAD_PREFIX, count, self.secret,
                                    seed=LOAD_PREFIX)
            print(f"  made {count} signed bodies in {time.monotonic() - t0:.1f} s", flush=True)
        return self.pool

    def lookup(self, op_id: str) -> Optional[tuple[int, int]]:
        """(user, kopecks) sent with this operation_id, or None if none was."""
        i = self.pool.index_of(op_id) if self.pool else None
        return None if i is None else (self.pool.users[i], self.pool.kopecks[i])


@dataclass
class Phase:
    sent: int
    ok: int
    other: int

    @property
    def unanswered(self) -> int:
        return self.sent - self.ok - self.other


@dataclass
class Load:
    warmup: Phase
    measured: Phase
    seconds: float  # of the measured phase
    codes: dict[str, int]
    exhausted: bool
    spilled: int
    errors: dict[str, int]
    latency: list[tuple[int, int]]  # (bucket us, count), measured phase

    def percentile_ms(self, p: float) -> float:
        """Nearest-rank percentile of the measured phase's latency."""
        total = sum(n for _, n in self.latency)
        if total == 0:
            return math.nan
        rank = max(1, math.ceil(p / 100 * total))
        seen = 0
        for us, n in sorted(self.latency):
            seen += n
            if seen >= rank:
                return us / 1000
        return math.nan


@dataclass
class WrkRun:
    """A wrk run under way; finish() waits for it and reads its figures."""
    proc: subprocess.Popen
    wall: float
    start_at: float  # CLOCK_MONOTONIC: warm-up begins
    measure_at: float  # measured seconds begin
    end_at: float  # measured seconds end
    duration: float

    def finish(self) -> Load:
        try:
            stdout, stderr = self.proc.communicate(timeout=self.wall + 60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            stdout, stderr = self.proc.communicate()
        for line in stdout.splitlines():
            if line.startswith("BENCH_RESULT "):
                r = json.loads(line[len("BENCH_RESULT "):])
                return Load(warmup=Phase(**r["warmup"]), measured=Phase(**r["measured"]),
                            seconds=self.duration, codes=r["codes"],
                            exhausted=bool(r["exhausted"]), spilled=r["spilled"],
                            errors=r["errors"], latency=[(b, n) for b, n in r["latency_us"]])
        raise RuntimeError(f"wrk printed no result (status {self.proc.returncode}): "
                           f"{stderr.strip()[-500:]}")


def start_wrk(port: int, pool: bodies.Pool, connections: int, args, work: Path,
              part: int = 0, parts: int = 1, start_at: Optional[float] = None) -> WrkRun:
    """Warm-up and measured load on the same connections, in one wrk run, posting the bodies of
    the pool's `part` of `parts`; several runs given the same `start_at` load together."""
    slices = work / f"slices-{connections}-{part}-{parts}.txt"
    pool.write_slices(slices, connections, part, parts)
    # Connections open first; requests start together once every wrk thread is up.
    settle = 0.5 + 0.005 * connections
    if start_at is None:
        start_at = time.monotonic() + settle
    wall = math.ceil(start_at - time.monotonic() + args.warmup + args.duration + args.grace)
    cmd = ["wrk", "-t", str(connections), "-c", str(connections), "-d", f"{wall}s",
           "--timeout", f"{WRK_TIMEOUT_S}s", "-s", str(LUA), f"http://127.0.0.1:{port}{ROUTE}",
           "--", f"{start_at:.6f}", str(args.warmup), str(args.duration), str(pool.path),
           str(slices), f"{args.rate:g}"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return WrkRun(proc, wall, start_at, start_at + args.warmup,
                  start_at + args.warmup + args.duration, args.duration)


def run_wrk(port: int, pool: bodies.Pool, connections: int, args, work: Path) -> Load:
    """Warm-up and measured load on the same connections, in one wrk run."""
    return start_wrk(port, pool, connections, args, work).finish()


# ---------------------------------------------------------------------------------------------
# Checks


class SqliteDatabase:
    """A contender's SQLite file, read after its run."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def read(self, *queries: str) -> tuple[list[str], list[list[tuple]]]:
        """Problems with the database itself, and each query's rows."""
        if not self.path.exists():
            return [f"no database at {self.path}"], []
        con = sqlite3.connect(self.path)
        try:
            mode = con.execute("PRAGMA journal_mode").fetchone()[0]
            problems = [] if mode.lower() == "wal" else [f"journal_mode is {mode}, not wal"]
            return problems, [con.execute(q).fetchall() for q in queries]
        except sqlite3.Error as e:
            return [f"cannot read the database: {e}"], []
        finally:
            con.close()


class PgDatabase:
    """A contender's database on the run's PostgreSQL server, read after its run."""

    def __init__(self, server: PostgresServer, name: str) -> None:
        self.server = server
        self.name = name

    def read(self, *queries: str) -> tuple[list[str], list[list[tuple]]]:
        try:
            return [], [self.server.fetch(q, database=self.name) for q in queries]
        except Exception as e:  # asyncpg's errors have no common base with OSError
            return [f"cannot read the database: {type(e).__name__}: {e}"], []


Database = SqliteDatabase | PgDatabase


def check_credits(c: Contender, db: Database, pools: Pools, answered_200: int) -> list[str]:
    """Problems found in the database after a load run; empty when every credit is right."""
    problems, tables = db.read(c.payments_sql, c.accounts_sql)
    if not tables:
        return problems
    rows = tables[0]
    accounts = {tg: bal for tg, bal in tables[1] if bal}

    if len(rows) != answered_200:
        problems.append(f"{len(rows)} payment rows for {answered_200} answers 200")
    expected: dict[int, int] = {}
    wrong = []
    for provider, op_id, tg_id, kopecks in rows:
        sent = pools.lookup(str(op_id))
        if provider != "yoomoney" or sent is None or sent != (tg_id, kopecks):
            wrong.append(f"{provider}/{op_id}: stored ({tg_id}, {kopecks}), sent {sent}")
        if sent is not None:
            expected[sent[0]] = expected.get(sent[0], 0) + sent[1]
    if wrong:
        problems.append(f"{len(wrong)} payments differ from what was sent, e.g. {wrong[0]}")
    if accounts != expected:
        off = sorted(set(accounts) ^ set(expected)
                     | {u for u in accounts if accounts[u] != expected.get(u)})
        problems.append(f"balances of {len(off)} users differ from their payments: sum "
                        f"{sum(accounts.values())} kopecks, credited {sum(expected.values())}")
    return problems


@dataclass
class Probe:
    what: str
    pairs: list[tuple[str, str]]
    status: int
    # Also right: a signed notification that lacks a field the credit needs is refused either as
    # a bad request or as a failure of the handler (topup-bot answers 500); it credits nothing.
    also: tuple[int, ...] = ()


def probe_cases(secret: str) -> tuple[list[Probe], dict[str, tuple[int, int]]]:
    """Notifications with known answers, and the payments they must leave (op -> user, kopecks)."""
    u1, u2, u3 = 7_100_000_001, 7_100_000_002, 7_100_000_003

    def fields(op: str, user, withdraw: Optional[str] = "300.00") -> list[tuple[str, str]]:
        f = [("notification_type", "p2p-incoming"), ("operation_id", op), ("amount", "298.50"),
             ("withdraw_amount", withdraw), ("currency", "643"),
             ("datetime", "2025-03-01T12:00:00.000+03:00"), ("sender", "41001000040"),
             ("codepro", "false"), ("label", str(user)), ("unaccepted", "false")]
        return [(k, v) for k, v in f if v is not None]

    def signed(pairs, key: str = secret, signed_as: Optional[dict] = None):
        first: dict[str, str] = {}
        for k, v in pairs:
            first.setdefault(k, v)
        first.update(signed_as or {})
        first = {k: v for k, v in first.items() if v is not None}
        return pairs + [("sha1_hash", bodies.sign(first, key))]

    def without(pairs, name):
        return [(k, v) for k, v in pairs if k != name]

    def replace(pairs, name, value):
        return [(k, value if k == name else v) for k, v in pairs]

    valid = signed(fields("probe-1", u1))
    good_hash = valid[-1][1]
    flipped = good_hash[:-1] + ("0" if good_hash[-1] != "0" else "1")
    cases = [
        Probe("valid notification", valid, 200),
        Probe("the same notification again", valid, 200),
        # topup-bot refuses a key credited before with another amount as a conflict (500); the
        # peers let the insert-or-nothing answer it as a repeat. Neither credits it.
        Probe("same operation_id, other amount", signed(fields("probe-1", u1, "999.00")), 200,
              also=(500,)),
        Probe("hash with one digit changed", replace(valid, "sha1_hash", flipped), 400),
        Probe("hash in upper case", replace(valid, "sha1_hash", good_hash.upper()), 400),
        Probe("no sha1_hash", without(valid, "sha1_hash"), 400),
        Probe("empty sha1_hash", replace(valid, "sha1_hash", ""), 400),
        Probe("signed with another secret", signed(fields("probe-x1", u1), key=secret + "x"), 400),
        Probe("withdraw_amount not a number", signed(fields("probe-x2", u1, "abc")), 400),
        Probe("withdraw_amount inf", signed(fields("probe-x3", u1, "inf")), 400),
        Probe("withdraw_amount -inf", signed(fields("probe-x4", u1, "-inf")), 400),
        Probe("withdraw_amount nan", signed(fields("probe-x5", u1, "nan")), 400),
        Probe("withdraw_amount empty", signed(fields("probe-x6", u1, "")), 400),
        Probe("no withdraw_amount", signed(fields("probe-x7", u1, None)), 400, also=(500,)),
        Probe("label not an integer", signed(fields("probe-x8", "YM.label.12345")), 400),
        Probe("no label", signed(without(fields("probe-x9", u1), "label")), 400, also=(500,)),
        Probe("repeated fields: the first value counts",
              signed(fields("probe-2", u2, "12.34")
                     + [("operation_id", "probe-3"), ("label", str(u3)),
                        ("withdraw_amount", "99.99")]), 200),
        Probe("absent codepro signs as None",
              signed(without(fields("probe-4", u3, "5.00"), "codepro")), 200),
        Probe("UTF-8 sender with a space",
              signed(replace(fields("probe-5", u3, "0.01"), "sender", "Иван Петров+")), 200),
        Probe("withdraw_amount with an exponent", signed(fields("probe-6", u1, "1.5e2")), 200),
        Probe("empty sender signs as empty",
              signed(replace(fields("probe-7", u2, "1.00"), "sender", "")), 200),
        Probe("empty sender signed as None",
              signed(replace(fields("probe-x10", u2, "1.00"), "sender", ""),
                     signed_as={"sender": None}), 400),
    ]
    payments = {"probe-1": (u1, 30000), "probe-2": (u2, 1234), "probe-4": (u3, 500),
                "probe-5": (u3, 1), "probe-6": (u1, 15000), "probe-7": (u2, 100)}
    return cases, payments


def post(port: int, body: str) -> int:
    req = urllib.request.Request(f"http://127.0.0.1:{port}{ROUTE}", data=body.encode("ascii"),
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def conformance(c: Contender, work: Path, secret: str, sync: str, build: Path,
                pg: Optional[PostgresServer] = None) -> list[str]:
    """Checks that the contender does the whole job: answers, and what it stores."""
    run = fresh_run(c, work / f"{c.name}-probe", secret, sync, build, pg)
    server = Server(run)
    problems = []
    try:
        why = server.wait_healthy()
        if why:
            return [f"{why}: {server.log_tail()}"]
        cases, payments = probe_cases(secret)
        for case in cases:
            got = post(run.port, bodies.encode(case.pairs))
            if got != case.status and got not in case.also:
                problems.append(f"{case.what}: answered {got}, expected {case.status}")
        told = server.settled_notifications(len(payments))
        if told is not None and told != len(payments):
            problems.append(f"{told} payment notifications sent for {len(payments)} credits")
    finally:
        server.stop()
    found, tables = run.store().read(c.payments_sql, c.accounts_sql)
    problems += found
    if not tables:
        return problems
    stored = {str(op): (tg, k) for p, op, tg, k in tables[0]}
    balances = {tg: b for tg, b in tables[1] if b}
    if stored != payments:
        problems.append(f"stored payments {stored}, expected {payments}")
    expected: dict[int, int] = {}
    for user, kopecks in payments.values():
        expected[user] = expected.get(user, 0) + kopecks
    if balances != expected:
        problems.append(f"balances {balances}, expected {expected}")
    return problems


# ---------------------------------------------------------------------------------------------
# Runs


@dataclass
class Result:
    contender: str
    connections: int
    status: str = "ok"  # ok | FAILED | INVALID
    reasons: list[str] = field(default_factory=list)
    load: Optional[Load] = None
    target_rate: float = 0  # requests/s the load was paced to; 0: as fast as answered

    @property
    def rate(self) -> Optional[float]:
        if self.load is None or self.status != "ok":
            return None
        return self.load.measured.ok / self.load.seconds


def bench_one(c: Contender, connections: int, args, work: Path, pools: Pools,
              secret: str) -> Result:
    result = Result(c.name, connections, target_rate=args.rate)
    count = max(args.min_bodies, 100 * connections,
                math.ceil(BODIES_PER_S * (args.warmup + args.duration)))
    for attempt in range(3):
        run = fresh_run(c, work / f"{c.name}-c{connections}-{attempt}", secret,
                        args.synchronous, args.build, args.pg)
        server = Server(run)
        try:
            why = server.wait_healthy()
            if why:
                result.status, result.reasons = "FAILED", [f"{why}: {server.log_tail()}"]
                return result
            load = run_wrk(run.port, pools.get(count), connections, args, work)
            alive = server.alive()
            told = (server.settled_notifications(load.warmup.ok + load.measured.ok) if alive
                    else None)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            result.status, result.reasons = "FAILED", [f"the load did not run: {e}"]
            return result
        finally:
            server.stop()
        result.load = load
        if load.exhausted:
            if attempt < 2:
                # The slices ran out before the end, so the pace seen is a lower bound.
                count = 8 * max(count, load.warmup.ok + load.measured.ok)
                print(f"  bodies ran out; again with {count}", flush=True)
                discard(run)
                continue
            result.status, result.reasons = "INVALID", ["the bodies ran out before the end"]
            return result
        problems = []
        if not alive:
            problems.append(f"the server exited during the load: {server.log_tail()}")
        for name, phase in (("warm-up", load.warmup), ("measured", load.measured)):
            if phase.unanswered:
                problems.append(f"{name}: {phase.unanswered} requests unanswered at the end "
                                f"(socket errors {load.errors})")
        if load.spilled:
            problems.append(f"{load.spilled} requests were sent without a body")
        problems += check_credits(c, run.store(), pools, load.warmup.ok + load.measured.ok)
        if told is not None and told != load.warmup.ok + load.measured.ok:
            problems.append(f"{told} payment notifications sent for "
                            f"{load.warmup.ok + load.measured.ok} credits")
        if load.measured.ok == 0:
            problems.append("no request was answered 200")
        if problems:
            result.status, result.reasons = "FAILED", problems
        if not args.keep:
            discard(run)
        return result
    raise AssertionError("unreachable")


# ---------------------------------------------------------------------------------------------
# Report


def versions(pg: Optional[PostgresServer] = None) -> list[str]:
    def out(cmd: list[str]) -> str:
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=20,
                               cwd=BENCH / "peers")
            return (r.stdout or r.stderr).strip().splitlines()[0]
        except (OSError, subprocess.SubprocessError, IndexError):
            return "?"

    py = out(["/usr/bin/python3", "-c", "import sys, aiohttp, sqlite3; "
              "print(sys.version.split()[0], aiohttp.__version__, sqlite3.sqlite_version)"]).split()
    node = out(["node", "-e", "const D=require('better-sqlite3');"
                "console.log(process.version, require('fastify/package.json').version,"
                "require('better-sqlite3/package.json').version,"
                "new D(':memory:').prepare('select sqlite_version() v').get().v)"]).split() \
        if (BENCH / "peers" / "node_modules").exists() else []
    lines = []
    if pg:
        lines.append(f"PostgreSQL {pg.version()}")
        py = out(["/usr/bin/python3", "-c", "import sys, aiohttp, asyncpg; print(sys.version."
                  "split()[0], aiohttp.__version__, asyncpg.__version__)"]).split()
        if len(py) == 3:
            lines.append(f"aiohttp+asyncpg peer: Python {py[0]}, aiohttp {py[1]}, asyncpg {py[2]}")
        if len(node) == 4:
            pg_js = out(["node", "-p", "require('pg/package.json').version"])
            lines.append(f"fastify+pg peer: Node {node[0]}, fastify {node[1]}, pg {pg_js}")
    else:
        if len(py) == 3:
            lines.append(f"aiohttp peer: Python {py[0]}, aiohttp {py[1]}, SQLite {py[2]}")
        if len(node) == 4:
            lines.append(f"fastify peer: Node {node[0]}, fastify {node[1]}, better-sqlite3 "
                         f"{node[2]} (its own SQLite {node[3]})")
    lines.append(f"load: {out(['wrk', '-v']).split(' Copyright')[0]}")
    return lines


def fs_type(path: Path) -> str:
    for cmd in (["findmnt", "-n", "-o", "FSTYPE", "-T", str(path)],
                ["stat", "-f", "-c", "%T", str(path)]):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.SubprocessError):
            continue
        if r.returncode == 0 and r.stdout.strip():
            return r.stdout.strip()
    return "?"


def fmt_ms(x: float) -> str:
    return "—" if math.isnan(x) else f"{x:.2f}"


def store_line(args, where: str) -> str:
    if args.pg:
        s = args.pg_settings
        return (f"PostgreSQL: one throw-away server for the whole run, initdb's settings apart "
                f"from where it listens (fsync={s.get('fsync')}, synchronous_commit="
                f"{s.get('synchronous_commit')}, full_page_writes={s.get('full_page_writes')}, "
                f"shared_buffers={s.get('shared_buffers')} pages of 8 kB), a fresh database per "
                f"run and a CHECKPOINT before it, over TCP on 127.0.0.1; data under {where}")
    return f"SQLite WAL, synchronous={args.synchronous}; databases under {where}"


def report(results: list[Result], notes: list[str], args, where: str) -> str:
    ours = {r.connections: r.rate for r in results
            if r.rate and any(c.ours and c.name == r.contender for c in STORES[args.store])}
    lines = [
        "# Payment webhook throughput",
        "",
        f"- {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
        f"{len(os.sched_getaffinity(0))} cores (those it may run on), load generator on the "
        "same machine",
        f"- {store_line(args, where)}",
        f"- per run: {args.warmup:g} s warm-up, then {args.duration:g} s measured, on the same "
        f"keep-alive connections (wrk, one thread per connection); every notification signed, "
        f"with a fresh operation_id and a label from {bodies.USERS} users",
        "- credited/s: answers 200 in the measured seconds, each checked to be exactly one "
        "stored payment and its credit; latency: from the request's write to its answer",
        *([f"- paced: {args.rate:g} requests/s over all connections, each connection on a fixed "
           f"schedule"] if args.rate else []),
        *[f"- {v}" for v in args.versions],
        f"- command: `{shlex.join([sys.executable] + sys.argv)}`",
        "",
        "| contender | connections | credited/s | 200s | non-200 | p50 ms | p99 ms | p99.9 ms "
        "| ours ÷ it | status |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in results:
        load = r.load
        rate = r.rate
        ratio = (f"{ours[r.connections] / rate:.2f}" if rate and ours.get(r.connections)
                 else "n/a")
        cells = [r.contender, str(r.connections), f"{rate:.0f}" if rate else "—"]
        if load:
            cells += [str(load.measured.ok),
                      str(load.measured.other + load.measured.unanswered),
                      fmt_ms(load.percentile_ms(50)), fmt_ms(load.percentile_ms(99)),
                      fmt_ms(load.percentile_ms(99.9))]
        else:
            cells += ["—"] * 5
        cells += [ratio, r.status]
        lines.append("| " + " | ".join(cells) + " |")
    details = list(notes)
    for r in results:
        if r.load and r.load.codes:
            details.append(f"{r.contender} at {r.connections}: statuses other than 200: "
                           f"{r.load.codes}")
        for reason in r.reasons:
            details.append(f"{r.contender} at {r.connections}: {r.status}: {reason}")
    if details:
        lines += ["", "Notes:", ""] + [f"- {d}" for d in details]
    return "\n".join(lines) + "\n"


def write_json(path: Path, results: list[Result], notes: list[str], args, where: str) -> None:
    """The figures for bench/run_all.py: one entry per contender and connection count."""
    rows = []
    for r in results:
        load = r.load
        rows.append({
            "contender": r.contender, "connections": r.connections, "status": r.status,
            "reasons": r.reasons, "credited_per_s": r.rate, "target_rate": r.target_rate,
            "sent_per_s": load.measured.sent / load.seconds if load else None,
            "ok": load.measured.ok if load else None,
            "other": load.measured.other + load.measured.unanswered if load else None,
            "codes": load.codes if load else {},
            "p50_ms": load.percentile_ms(50) if load else None,
            "p99_ms": load.percentile_ms(99) if load else None,
            "p999_ms": load.percentile_ms(99.9) if load else None,
        })
    cores = len(os.sched_getaffinity(0))
    meta = {"cores": cores, "synchronous": args.synchronous, "databases": where,
            "duration_s": args.duration, "warmup_s": args.warmup, "rate": args.rate,
            "versions": args.versions, "store": args.store,
            "pg_settings": args.pg_settings, "command": shlex.join([sys.executable] + sys.argv)}
    clean = json.loads(json.dumps({"meta": meta, "results": rows, "notes": notes},
                                  default=str).replace("NaN", "null"))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(clean, indent=1), encoding="utf-8")


# ---------------------------------------------------------------------------------------------


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--duration", type=float, default=10, help="seconds of load per run (10)")
    p.add_argument("--warmup", type=float, default=1, help="seconds of warm-up per run (1)")
    p.add_argument("--grace", type=float, default=2,
                   help="seconds after the load for the last answers to arrive (2)")
    p.add_argument("--connections", default=",".join(map(str, CONNECTIONS)),
                   help="comma-separated numbers of keep-alive connections (1,16,64,256)")
    p.add_argument("--store", default="sqlite", choices=sorted(STORES),
                   help="where every contender keeps the payments: an SQLite file each, or a "
                        "database each on one throw-away PostgreSQL server (sqlite)")
    p.add_argument("--contenders", default=None,
                   help="comma-separated contender names (all of the store's)")
    p.add_argument("--synchronous", default="FULL", type=str.upper, choices=("FULL", "NORMAL"),
                   help="PRAGMA synchronous for every contender (FULL)")
    p.add_argument("--out", type=Path, default=BENCH / "results" / "webhook.md",
                   help="markdown report (bench/results/webhook.md)")
    p.add_argument("--tmp-dir", type=Path, default=None,
                   help="where the run directories and databases go (system temp dir)")
    p.add_argument("--min-bodies", type=int, default=20_000,
                   help="signed bodies made at the least (20000); a run that uses them up is "
                        "run again with more")
    p.add_argument("--keep", action="store_true", help="keep run directories and databases")
    p.add_argument("--build", type=Path, default=ROOT / "build",
                   help="the build directory holding bin/topup-bot and bin/telegram_stub (build)")
    p.add_argument("--rate", type=float, default=0,
                   help="pace the load to this many requests/s over all connections (0: each "
                        "connection sends its next request as soon as the last is answered)")
    p.add_argument("--json", type=Path, default=None, help="also write the results as JSON")
    p.add_argument("--smoke", metavar="NAME",
                   help="one contender, one connection count (16), 2 s: exit 0 only if it ran "
                        "and every credit checks out")
    args = p.parse_args()
    args.connections = [int(x) for x in args.connections.split(",") if x.strip()]
    if any(n < 1 for n in args.connections):
        p.error("--connections must be positive")
    if args.smoke:
        args.contenders = args.smoke
        if len(args.connections) > 1:
            args.connections = [16]
        args.duration = 2
    names = {c.name for c in STORES[args.store]}
    args.contenders = ([n for n in args.contenders.split(",") if n.strip()] if args.contenders
                       else [c.name for c in STORES[args.store]])
    unknown = [n for n in args.contenders if n not in names]
    if unknown:
        p.error(f"unknown contender {', '.join(unknown)}; known: {', '.join(sorted(names))}")
    return args


def main() -> int:
    args = parse_args()
    bodies.self_test()
    if shutil.which("wrk") is None:
        print("webhook_bench: wrk is not installed (Debian package wrk)", file=sys.stderr)
        return 2
    secret = secrets.token_urlsafe(18)
    work = Path(tempfile.mkdtemp(prefix="webhook-bench-", dir=args.tmp_dir))
    where = f"{work.parent} ({fs_type(work)})"
    pools = Pools(work, secret)
    results: list[Result] = []
    notes: list[str] = []
    args.pg, args.pg_settings = None, {}
    try:
        if args.store == "postgresql":
            args.pg = PostgresServer(args.tmp_dir)
            args.pg_settings = args.pg.settings("fsync", "synchronous_commit",
                                                "full_page_writes", "shared_buffers",
                                                "commit_delay", "max_connections")
        args.versions = versions(args.pg)
        for c in (c for c in STORES[args.store] if c.name in args.contenders):
            missing = missing_needs(c, args.build)
            if missing:
                notes.append(f"{c.name} skipped: {c.missing_note or 'missing ' + missing[0]}")
                print(notes[-1], flush=True)
                continue
            if not args.pg and args.synchronous not in c.sync_modes:
                notes.append(f"{c.name} skipped: it cannot run synchronous={args.synchronous}")
                print(notes[-1], flush=True)
                continue
            print(f"{c.name}: conformance", flush=True)
            problems = conformance(c, work, secret, args.synchronous, args.build, args.pg)
            if problems:
                notes += [f"{c.name}: FAILED conformance, so no load: {p}" for p in problems]
                results += [Result(c.name, n, "FAILED") for n in args.connections]
                print("\n".join(notes[-len(problems):]), flush=True)
                continue
            for n in args.connections:
                print(f"{c.name}: {n} connections", flush=True)
                r = bench_one(c, n, args, work, pools, secret)
                results.append(r)
                rate = f"{r.rate:.0f} credited/s" if r.rate else ""
                print(f"  {r.status} {rate} {'; '.join(r.reasons)}", flush=True)
    finally:
        if args.pg:
            args.pg.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    text = report(results, notes, args, where)
    if args.json:
        write_json(args.json, results, notes, args, where)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text, encoding="utf-8")
    print(text)
    print(f"written to {args.out}")
    if args.smoke:
        ran = bool(results) and all(r.status == "ok" for r in results)
        print("smoke: ok" if ran else "smoke: FAILED", file=sys.stderr)
        return 0 if ran else 1
    return 1 if any(r.status in ("FAILED", "INVALID") for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
