"""Processes the benchmarks start: servers in their own sessions, stopped by their own ids, and
the Telegram Bot API stub (bench/telegram_stub) they point the bot at."""

import json
import os
import signal
import socket
import subprocess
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

    def start_presses(self, count: int, interval_ms: int, data: str, first_chat: int) -> None:
        body = json.dumps({"count": count, "interval_ms": interval_ms, "data": data,
                           "first_chat": first_chat}).encode()
        status, answer = http_status(self.url + "/control/presses", timeout=10, data=body,
                                     headers={"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"telegram_stub refused the presses: {answer!r}")

    def stop(self) -> None:
        self.process.stop()
