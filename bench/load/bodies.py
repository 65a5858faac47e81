#!/usr/bin/python3
"""Signed YooMoney HTTP notifications for the webhook load.

A pool is a file of urlencoded notification bodies, one a line, each with its own operation_id
(pool prefix digit + 17-digit index) and a label drawn from USERS users. The pool keeps what it
sent (user and kopecks per index) and each line's byte offset, so the load can hand every wrk
thread a disjoint slice and the harness can check each stored payment against what was sent.
"""

import argparse
import hashlib
import os
import random
import sys
import urllib.parse
from array import array
from pathlib import Path
from typing import Mapping, Optional, Sequence

HASH_FIELDS = ("notification_type", "operation_id", "amount", "currency", "datetime", "sender",
               "codepro")
USERS = 10_000
FIRST_USER = 7_000_000_000  # Telegram-sized ids, beyond 32 bits
OP_INDEX_DIGITS = 17

# The published example: these fields and secret sign to this hash.
TEST_VECTOR = (
    {
        "notification_type": "p2p-incoming",
        "operation_id": "1234567",
        "amount": "300.00",
        "currency": "643",
        "datetime": "2011-07-01T09:00:00.000+04:00",
        "sender": "41001XXXXXXXX",
        "codepro": "false",
        "label": "YM.label.12345",
    },
    "01234567890ABCDEF01234567890",
    "a2ee4a9195f4a90e893cff4f62eeba0b662321f9",
)


def signature_text(fields: Mapping[str, str], secret: str) -> str:
    """notification_type&...&codepro&secret&label; an absent field reads None."""
    parts = [fields.get(name, "None") for name in HASH_FIELDS]
    return "&".join(parts + [secret, fields.get("label", "None")])


def sign(fields: Mapping[str, str], secret: str) -> str:
    return hashlib.sha1(signature_text(fields, secret).encode("utf-8")).hexdigest()


def encode(pairs: Sequence[tuple[str, str]]) -> str:
    return urllib.parse.urlencode(list(pairs))


def self_test() -> None:
    fields, secret, expected = TEST_VECTOR
    got = sign(fields, secret)
    if got != expected:
        raise AssertionError(f"signer is wrong: test vector gives {got}, expected {expected}")


def kopecks_text(kopecks: int) -> str:
    return f"{kopecks // 100}.{kopecks % 100:02d}"


class Pool:
    """A file of signed bodies and what each one credits."""

    def __init__(self, path: Path, prefix: int, count: int, secret: str, seed: int) -> None:
        if not 1 <= prefix <= 9:
            raise ValueError("pool prefix is one digit, 1-9")
        self.path = path
        self.prefix = prefix
        self.count = count
        self.users = array("q")
        self.kopecks = array("q")
        self.offsets = array("q", [0])  # start of each line, then the end of the file
        self._write(secret, seed)

    def op_id(self, index: int) -> str:
        return f"{self.prefix}{index:0{OP_INDEX_DIGITS}d}"

    def index_of(self, op_id: str) -> Optional[int]:
        if (len(op_id) != OP_INDEX_DIGITS + 1 or not op_id.isdigit()
                or op_id[0] != str(self.prefix)):
            return None
        index = int(op_id[1:])
        return index if index < self.count else None

    def _write(self, secret: str, seed: int) -> None:
        rng = random.Random(seed)
        randrange = rng.randrange
        sha1 = hashlib.sha1
        users, kopecks, offsets = self.users, self.kopecks, self.offsets
        end = 0
        with open(self.path, "w", encoding="ascii", newline="\n") as out:
            for i in range(self.count):
                user = FIRST_USER + randrange(USERS)
                debited = randrange(100, 1_000_000)  # 1.00 .. 9999.99, credited as sent
                received = debited - debited // 200  # the wallet's amount after a 0.5 % fee
                op = f"{self.prefix}{i:0{OP_INDEX_DIGITS}d}"
                amount = kopecks_text(received)
                hh, mm, ss = (i // 3600) % 24, (i // 60) % 60, i % 60
                when = f"2025-03-01T{hh:02d}:{mm:02d}:{ss:02d}.000+03:00"
                sender = f"4100{user % 10**11:011d}"
                text = (f"p2p-incoming&{op}&{amount}&643&{when}&{sender}&false&{secret}&{user}")
                line = (f"notification_type=p2p-incoming&operation_id={op}&amount={amount}"
                        f"&withdraw_amount={kopecks_text(debited)}&currency=643"
                        f"&datetime=2025-03-01T{hh:02d}%3A{mm:02d}%3A{ss:02d}.000%2B03%3A00"
                        f"&sender={sender}&codepro=false&label={user}"
                        f"&sha1_hash={sha1(text.encode()).hexdigest()}&unaccepted=false\n")
                out.write(line)
                end += len(line)
                users.append(user)
                kopecks.append(debited)
                offsets.append(end)
        self._check_lines(secret)

    def _check_lines(self, secret: str) -> None:
        """The fast writer above must agree with sign(); read a few lines back through it."""
        with open(self.path, "rb") as f:
            for i in sorted({0, self.count // 2, self.count - 1}):
                f.seek(self.offsets[i])
                fields = dict(urllib.parse.parse_qsl(f.readline().decode().rstrip("\n"),
                                                     keep_blank_values=True))
                ok = (fields["sha1_hash"] == sign(fields, secret)
                      and fields["operation_id"] == self.op_id(i)
                      and int(fields["label"]) == self.users[i]
                      and round(float(fields["withdraw_amount"]) * 100) == self.kopecks[i])
                if not ok:
                    raise AssertionError(f"{self.path}: line {i} does not match what was drawn")

    def write_slices(self, path: Path, threads: int, part: int = 0, parts: int = 1) -> None:
        """One line per wrk thread: byte offset and number of bodies of its disjoint slice, all
        within the pool's `part` of `parts` equal parts (one for each wrk run at once)."""
        begin = self.count * part // parts
        size = self.count * (part + 1) // parts - begin
        with open(path, "w", encoding="ascii") as out:
            for t in range(threads):
                first = begin + size * t // threads
                last = begin + size * (t + 1) // threads
                out.write(f"{self.offsets[first]} {last - first}\n")


def main() -> int:
    parser = argparse.ArgumentParser(description="Write a pool of signed YooMoney notifications.")
    parser.add_argument("--self-test", action="store_true",
                        help="check the signer against the published test vector and exit")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--prefix", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--secret", help="signing secret (default: YOOMONEY_SECRET_KEY)")
    args = parser.parse_args()

    self_test()
    if args.self_test:
        print("signer matches the test vector")
        return 0
    secret = args.secret or os.environ.get("YOOMONEY_SECRET_KEY")
    if not args.out or not secret:
        parser.error("--out and a secret (--secret or YOOMONEY_SECRET_KEY) are needed")
    Pool(args.out, args.prefix, args.count, secret, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
