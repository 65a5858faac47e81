"""Processes the benchmarks start: servers in their own sessions, stopped by their own ids, the
Telegram Bot API stub (bench/telegram_stub) they point the bot at, and a throw-away PostgreSQL
server."""

import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Optional, Sequence

STOP_TIMEOUT_S = 10
READY_TIMEOUT_S = 30


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_rss(pid: int) -> int:
    """Resident memory of a process in bytes (VmRSS of /proc/PID/status)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


def http_status(url: str, timeout: float = 1.0, data: Optional[bytes] = None,
                headers: Optional[dict] = None) -> tuple[int, bytes]:
    req = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Process:
    """A command started in its own session, its output in a log file. stop() sends SIGTERM to
    that session alone (SIGKILL after STOP_TIMEOUT_S)."""

    def __init__(self, command: Sequence[str], log: Path, env: Optional[dict] = None,
                 cwd: Optional[Path] = None, stdout_pipe: bool = False) -> None:
        self.command = list(map(str, command))
        self.log_path = log
        self._log = open(log, "wb")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(
            self.command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if stdout_pipe else self._log, stderr=self._log,
            start_new_session=True)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc.poll() is None

    def wait_http_ok(self, url: str, timeout: float = READY_TIMEOUT_S,
                     pause: float = 0.1) -> Optional[str]:
        """None once GET url answers 200; else why not."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return f"exited with status {self.proc.returncode} before it was ready"
            try:
                if http_status(url)[0] == 200:
                    return None
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(pause)
        return f"GET {url} gave no 200 within {timeout:g} s"

    def stop(self) -> Optional[int]:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(STOP_TIMEOUT_S)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()
        return self.proc.returncode

    def log_tail(self, lines: int = 5, hide: Sequence[str] = ()) -> str:
        text = self.log_path.read_text(errors="replace")
        for secret in hide:
            text = text.replace(secret, "***")
        return " | ".join(text.strip().splitlines()[-lines:])


def wait_for_port(port_file: Path, process: Process, what: str) -> int:
    """The port a tool writes to its --port-file once it is ready."""
    deadline = time.monotonic() + READY_TIMEOUT_S
    while not port_file.exists() or not port_file.read_text().strip():
        if not process.alive() or time.monotonic() > deadline:
            process.stop()
            raise RuntimeError(f"{what} did not start: {process.log_tail()}")
        time.sleep(0.02)
    return int(port_file.read_text())


class TelegramStub:
    """bench/telegram_stub on a free loopback port: answers the bot's Bot API calls, counts them,
    and hands out timed button presses on request."""

    def __init__(self, build: Path, dir: Path) -> None:
        dir.mkdir(parents=True, exist_ok=True)
        port_file = dir / "stub.port"
        port_file.unlink(missing_ok=True)
        self.process = Process([build / "bin" / "telegram_stub", "--listen", "127.0.0.1:0",
                                "--port-file", port_file], dir / "stub.log")
        self.port = wait_for_port(port_file, self.process, "telegram_stub")
        self.url = f"http://127.0.0.1:{self.port}"

    def stats(self) -> dict:
        status, body = http_status(self.url + "/stats", timeout=10)
        if status != 200:
            raise RuntimeError(f"telegram_stub /stats answered {status}")
        return json.loads(body)

    def refuse_messages(self, refuse: bool) -> None:
        """From now on answer every sendMessage with a 429 (retry after 1 s), or take them."""
        body = json.dumps({"refuse": refuse}).encode()
        status, answer = http_status(self.url + "/control/messages", timeout=10, data=body,
                                     headers={"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"telegram_stub refused the control: {answer!r}")

    def messages(self) -> list[tuple[int, float]]:
        """(chat, CLOCK_MONOTONIC seconds) of each sendMessage taken, in the order taken."""
        status, body = http_status(self.url + "/messages", timeout=30)
        if status != 200:
            raise RuntimeError(f"telegram_stub /messages answered {status}")
        taken = json.loads(body)
        return [(c, us / 1e6) for c, us in zip(taken["chat_id"], taken["at_us"])]

    def start_presses(self, count: int, interval_ms: int, data: str, first_chat: int) -> None:
        body = json.dumps({"count": count, "interval_ms": interval_ms, "data": data,
                           "first_chat": first_chat}).encode()
        status, answer = http_status(self.url + "/control/presses", timeout=10, data=body,
                                     headers={"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"telegram_stub refused the presses: {answer!r}")

    def stop(self) -> None:
        self.process.stop()


class PostgresServer:
    """A throw-away PostgreSQL 15 on a free loopback port, its data in a temporary directory under
    `parent`: initdb's settings, durable (fsync and synchronous_commit on), apart from where it
    listens. As root, initdb and the server run as the `postgres` user, since initdb refuses root.
    Clients connect over TCP as `postgres` with a random password (PGPASSWORD in `env`)."""

    BIN = Path("/usr/lib/postgresql/15/bin")

    def __init__(self, parent: Optional[Path] = None) -> None:
        if not (self.BIN / "initdb").exists():
            raise RuntimeError(f"{self.BIN}/initdb is missing (Debian package postgresql-15)")
        self.dir = Path(tempfile.mkdtemp(prefix="bench-pg-", dir=parent))
        self.data = self.dir / "data"
        self.log = self.dir / "server.log"
        self.password = secrets.token_hex(16)
        self._as_postgres: list[str] = []
        self.port = 0
        try:
            if os.geteuid() == 0:
                user = pwd.getpwnam("postgres")
                os.chown(self.dir, user.pw_uid, user.pw_gid)
                self._as_postgres = ["/usr/sbin/runuser", "-u", "postgres", "--"]
            password_file = self.dir / "password"
            password_file.write_text(self.password + "\n")
            if self._as_postgres:
                os.chown(password_file, user.pw_uid, user.pw_gid)
            self._run("initdb", "-D", self.data, "-U", "postgres", "-E", "UTF8",
                      "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256",
                      f"--pwfile={password_file}")
            password_file.unlink()
            self.port = free_port()
            # postgresql.auto.conf wins over postgresql.conf; initdb made it, owned by postgres.
            with open(self.data / "postgresql.auto.conf", "a", encoding="utf-8") as conf:
                conf.write(f"port = {self.port}\nlisten_addresses = '127.0.0.1'\n"
                           f"unix_socket_directories = '{self.dir}'\n")
            self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "start")
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def _run(self, program: str, *args) -> None:
        command = self._as_postgres + [str(self.BIN / program)] + [str(a) for a in args]
        r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            log = self.log.read_text(errors="replace")[-1500:] if self.log.exists() else ""
            raise RuntimeError(f"{program} failed (status {r.returncode}): "
                               f"{(r.stderr or r.stdout).strip()[-1500:]} {log}")

    @property
    def env(self) -> dict:
        """What a client needs in its environment besides the URI."""
        return {"PGPASSWORD": self.password}

    def uri(self, database: str) -> str:
        """A libpq URI without the password (the client takes it from PGPASSWORD)."""
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def _call(self, database: str, work):
        import asyncio
        import asyncpg  # Debian's python3-asyncpg; only the PostgreSQL benchmarks need it

        async def go():
            con = await asyncpg.connect(host="127.0.0.1", port=self.port, user="postgres",
                                        password=self.password, database=database)
            try:
                return await work(con)
            finally:
                await con.close()
        return asyncio.run(go())

    def execute(self, statement: str, database: str = "postgres") -> None:
        """One statement by the simple protocol (CREATE DATABASE, CHECKPOINT...)."""
        self._call(database, lambda con: con.execute(statement))

    def fetch(self, query: str, *args, database: str = "postgres") -> list[tuple]:
        rows = self._call(database, lambda con: con.fetch(query, *args))
        return [tuple(r) for r in rows]

    def create_database(self, name: str) -> None:
        """An empty database, written to disk, and a checkpoint so that no run pays for the
        previous run's dirty pages."""
        self.execute(f'CREATE DATABASE "{name}"')
        self.execute("CHECKPOINT")

    def drop_database(self, name: str) -> None:
        self.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')

    def settings(self, *names: str) -> dict[str, str]:
        rows = self.fetch("SELECT name, setting FROM pg_settings WHERE name = ANY($1::text[])",
                          list(names))
        return dict(rows)

    def pids(self) -> list[int]:
        """The postmaster and every process it started (backends, WAL writer, checkpointer...)."""
        main = int((self.data / "postmaster.pid").read_text().split()[0])
        pids = [main]
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    stat = (entry / "stat").read_text()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == main:
                    pids.append(int(entry.name))
        return pids

    def version(self) -> str:
        return self.fetch("SHOW server_version")[0][0]

    def stop(self) -> None:
        try:
            if self.port and (self.data / "postmaster.pid").exists():
                self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "60", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
