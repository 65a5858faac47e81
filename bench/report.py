"""bench/results.md from the figures bench/run_all.py collected: one section per benchmark, each
with the contenders' figures, the ratio to ours, the core count and the exact command."""

import math
import re
import statistics
from pathlib import Path
from typing import Optional

WEBHOOK_GOALS = {"aiohttp": 10.0, "fastify": 3.0}  # ours ÷ it at 64 connections, at least
PG_WEBHOOK_GOALS = {"aiohttp+asyncpg": 5.0, "fastify+pg": 2.0}  # the same on PostgreSQL
CONFORMANCE_NOTE = (
    "Before the load, each contender passes the harness's conformance probes (bad, repeated and "
    "re-signed notifications). Two allowances, where the harness takes either answer as long as "
    "nothing is credited: topup-bot answers a signed notification without `label` or "
    "`withdraw_amount` with 500 where the peers answer 400, and a known `operation_id` reported "
    "with another amount with 500 (a conflict, logged, which the provider's retries keep "
    "visible) where the peers' insert-or-nothing answers 200.")
P99_GOAL_MS = 10.0  # at half of our peak
DISPATCH_CASES = [("MenuPress_OneByOne", "menu press `pay_yoomoney`, one at a time"),
                  ("MenuPress_Batch256", "menu press `pay_yoomoney`, 256 chats at once"),
                  ("AmountPress_OneByOne", "preset amount `yoomoney_amount|300`, one at a time"),
                  ("AmountPress_Batch256",
                   "preset amount `yoomoney_amount|300`, 256 chats at once")]


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "?"


def build_type(build: Path) -> str:
    try:
        m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (build / "CMakeCache.txt").read_text(),
                      re.M)
        return m.group(1) if m else "?"
    except OSError:
        return "?"


def num(x: Optional[float], digits: int = 0) -> str:
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "—"
    return f"{x:,.{digits}f}"


def ms(x: Optional[float]) -> str:
    return num(x, 2)


def ratio(a: Optional[float], b: Optional[float]) -> str:
    if not a or not b:
        return "—"
    return f"{a / b:.2f}×"


def mib(x: Optional[float]) -> str:
    return "—" if x is None else f"{x / 2**20:.1f} MiB"


def cmd(shown: Optional[str]) -> list[str]:
    return [f"Command: `{shown}`", ""] if shown else []


def render(machine: dict, figures: dict, commands: dict, failures: list[str]) -> str:
    out = [
        "# Benchmark results",
        "",
        f"Written by `{machine['command']}` (what `make bench` runs after building) on "
        f"{machine['when']}, in {machine['minutes']:.1f} minutes.",
        "",
        f"- machine: **{machine['cores']} cores** (those the run may use), {machine['cpu']}, Linux "
        f"{machine['kernel']}; every server, load generator and stub shares these cores",
        f"- build: `{machine['build']}` ({machine['build_type']})",
        "- everything on 127.0.0.1; every SQLite database in WAL mode with `synchronous=FULL`, "
        "every PostgreSQL one on a throw-away PostgreSQL 15 with initdb's durable settings "
        "(`fsync`, `synchronous_commit` on), all on the machine's temporary directory",
        "- ratios are the headline: for rates, ours ÷ it (above 1× ours is faster); for times "
        "and memory, it ÷ ours (above 1× ours is smaller or quicker)",
        "",
    ]
    if failures:
        out += ["**Failures in this run:**", ""] + [f"- {f}" for f in failures] + [""]
    out += summary(figures)
    out += webhook_section(figures, commands)
    out += dispatch_section(figures, commands)
    out += memory_section(figures, commands)
    out += slow_section(figures, commands)
    out += startup_section(figures, commands)
    out += pg_webhook_section(figures, commands)
    out += pg_hosts_section(figures, commands)
    out += profile_section(figures, commands)
    out += outbox_section(figures, commands)
    out += scrape_section(figures, commands)
    return "\n".join(out).rstrip() + "\n"


# ---------------------------------------------------------------------------------------------


def webhook_rows(figures: dict) -> list[dict]:
    return (figures.get("webhook") or {}).get("results", [])


def rate_at(rows: list[dict], contender: str, connections: int) -> Optional[float]:
    for r in rows:
        if r["contender"] == contender and r["connections"] == connections:
            return r["credited_per_s"]
    return None


def rates64(figures: dict, contender: str) -> list[float]:
    """The contender's credited/s at 64 connections in each run: the full one, then repeats."""
    runs = [webhook_rows(figures)] + [d.get("results", []) for d in figures.get("webhook64") or []]
    return [r for r in (rate_at(rows, contender, 64) for rows in runs) if r]


def median64(figures: dict, contender: str) -> Optional[float]:
    rates = rates64(figures, contender)
    return statistics.median(rates) if rates else None


def paced_rows(figures: dict, contender: str) -> list[dict]:
    return [r for data in figures.get("paced") or [] for r in data.get("results", [])
            if r["contender"] == contender]


def paced_row(figures: dict, contender: str) -> Optional[dict]:
    """The run whose p99 is the median of the contender's paced runs."""
    rows = sorted((r for r in paced_rows(figures, contender) if r["p99_ms"] is not None),
                  key=lambda r: r["p99_ms"])
    return rows[len(rows) // 2] if rows else None


def pg_view(figures: dict) -> dict:
    """The PostgreSQL webhook runs under the keys the SQLite ones have, for the same helpers."""
    return {"webhook": figures.get("pg_webhook"), "webhook64": figures.get("pg_webhook64"),
            "paced": figures.get("pg_paced")}


def goal_rows(view: dict, goals: dict, what: str) -> list[str]:
    """Headline rows of a webhook benchmark: its ratio goals at 64 connections, its p99 goal."""
    ours64 = median64(view, "topup-bot")
    runs = len(rates64(view, "topup-bot"))
    out = []
    for peer, goal in goals.items():
        theirs = median64(view, peer)
        met = "—" if not (ours64 and theirs) else ("yes" if ours64 / theirs >= goal else "**no**")
        out.append(f"| {what} credits/s at 64 connections vs {peer} (median of {runs} runs) | "
                   f"{num(ours64)} | {num(theirs)} | {ratio(ours64, theirs)} | ≥ {goal:g}× | "
                   f"{met} |")
    paced = paced_row(view, "topup-bot")
    if paced:
        p99 = paced["p99_ms"]
        met = "—" if p99 is None else ("yes" if p99 < P99_GOAL_MS else "**no**")
        runs = len(paced_rows(view, "topup-bot"))
        out.append(f"| {what} p99 at half our peak ({num(paced['target_rate'])}/s, 64 "
                   f"connections; median of {runs} runs) | {ms(p99)} ms | | | "
                   f"< {P99_GOAL_MS:g} ms | {met} |")
    return out


def summary(figures: dict) -> list[str]:
    out = ["## Headline", "",
           "| what | ours | peer | ours vs peer | goal | met |", "|---|---:|---:|---:|---:|---|"]
    out += goal_rows(figures, WEBHOOK_GOALS, "webhook (SQLite)")
    out += goal_rows(pg_view(figures), PG_WEBHOOK_GOALS, "webhook (PostgreSQL)")
    hosts = (figures.get("pg_hosts") or {}).get("medians", {})
    if hosts:
        out.append("| credits/s with " + ", ".join(f"{n}" for n in hosts) + " hosts on one "
                   "PostgreSQL (medians) | " + " / ".join(num(h["credited_per_s"])
                                                          for h in hosts.values()) + " | | | | |")
    outbox = figures.get("outbox") or {}
    for r in outbox.get("throughput", []):
        out.append(f"| outbox, a backlog of {num(r.get('backlog'))} messages drained, pacing off, "
                   f"messages/s ({r['store']}) | {num(r.get('messages_per_s'))} | | | | |")
    for r in outbox.get("paced", []):
        met = "yes" if not r["problems"] else "**no**"
        out.append(f"| outbox, paced at 30/s and 1/s a chat, {r['rate']:g} credits/s "
                   f"({r['store']}): commit to send p50 / p99 ms; most sent in any second | "
                   f"{ms(r.get('delay_p50_ms'))} / {ms(r.get('delay_p99_ms'))}; "
                   f"{r.get('most_in_a_second', '—')} | | | ≤ 30 a second, 1 a chat | {met} |")
    ours_d = dispatch_rates(figures)
    grammy = figures.get("grammy") or {}
    for key, what in DISPATCH_CASES:
        out.append(f"| dispatch, {what}, updates/s (vs grammY) | {num(ours_d.get(key))} | "
                   f"{num(grammy.get(key))} | {ratio(ours_d.get(key), grammy.get(key))} | | |")
    mem, gmem = figures.get("memory") or {}, figures.get("grammy_memory") or {}
    if mem:
        out.append(f"| resident bytes per dialogue (vs grammY session) | "
                   f"{num(mem.get('rss_per_user'))} | {num(gmem.get('rss_per_user'))} | "
                   f"{ratio(gmem.get('rss_per_user'), mem.get('rss_per_user'))} smaller | | |")
    start = {r["name"]: r for r in (figures.get("startup") or {}).get("results", [])}
    ours_s = start.get("topup-bot", {}).get("median_ms")
    for peer in ("aiohttp", "fastify"):
        theirs = start.get(peer, {}).get("median_ms")
        out.append(f"| start-up to `/healthz` 200, ms (vs {peer}) | {num(ours_s, 1)} | "
                   f"{num(theirs, 1)} | {ratio(theirs, ours_s)} quicker | | |")
    slow = (figures.get("slow") or {}).get("results", [])
    for s in slow[1:]:
        a = slow[0]
        for what, key in (("YooMoney webhook", "yoomoney"), ("menu press", "presses")):
            out.append(f"| {what} p99, {s['label']} (vs alone) | {ms(s[key].get('p99_ms'))} ms "
                       f"| {ms(a[key].get('p99_ms'))} ms | "
                       f"{ratio(s[key].get('p99_ms'), a[key].get('p99_ms'))} | | |")
    slowest = slowest_step(figures.get("profile"))
    if slowest:
        out.append(f"| slowest step of our webhook path (profile) | {slowest[1]}, on the "
                   f"{slowest[0]}: {slowest[2]:.1f} µs per credit | | | | |")
    return out + [""]


# ---------------------------------------------------------------------------------------------


def run_notes(data: dict, rows: list[dict]) -> list[str]:
    """The run's notes and every row's reasons and other statuses, as a list."""
    notes = list(data.get("notes", []))
    for r in rows:
        notes += [f"{r['contender']} at {r['connections']}: {x}" for x in r.get("reasons", [])]
        if r.get("codes"):
            notes.append(f"{r['contender']} at {r['connections']}: other statuses {r['codes']}")
    return ["Notes:", ""] + [f"- {x}" for x in notes] + [""] if notes else []


def three_runs_table(view: dict, rows: list[dict]) -> list[str]:
    """Every contender's runs at 64 connections, their median and ours ÷ it."""
    out = ["| contender | run 1 | run 2 | run 3 | median | topup-bot ÷ it (medians) |",
           "|---|---:|---:|---:|---:|---:|"]
    ours_median = median64(view, "topup-bot")
    for name in dict.fromkeys(r["contender"] for r in rows):
        rates = rates64(view, name)
        cells = [num(x) for x in rates] + ["—"] * (3 - len(rates))
        out.append(f"| {name} | {' | '.join(cells[:3])} | {num(median64(view, name))} | "
                   f"{ratio(ours_median, median64(view, name))} |")
    return out


def paced_table(results: list[dict]) -> list[str]:
    """The paced runs, each against the p99 goal."""
    out = ["| contender | paced at /s | sent/s | credited/s | p50 ms | p99 ms | p99.9 ms | "
           f"p99 < {P99_GOAL_MS:g} ms | status |",
           "|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in results:
        met = "—" if r["p99_ms"] is None else ("yes" if r["p99_ms"] < P99_GOAL_MS else "no")
        out.append(f"| {r['contender']} | {num(r['target_rate'])} | {num(r['sent_per_s'])} | "
                   f"{num(r['credited_per_s'])} | {ms(r['p50_ms'])} | {ms(r['p99_ms'])} | "
                   f"{ms(r['p999_ms'])} | {met} | {r['status']} |")
    return out


def webhook_section(figures: dict, commands: dict) -> list[str]:
    data = figures.get("webhook")
    out = ["## 1. Payment webhook throughput and latency", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    meta = data["meta"]
    rows = data["results"]
    out += [
        f"YooMoney HTTP notifications, each signed and with a fresh `operation_id`, posted by "
        f"wrk over N keep-alive connections (one wrk thread per connection, the next request as "
        f"soon as the last is answered), {meta['warmup_s']:g} s warm-up then "
        f"{meta['duration_s']:g} s measured. **credited/s** counts answers 200 in the measured "
        f"seconds, and a run counts only if the database then holds exactly one payment per 200 "
        f"with the user and kopecks sent, and every balance is the sum of its payments (for "
        f"topup-bot also: exactly one Telegram payment notification per credit). Latency: from "
        f"a request's write to its answer. {meta['cores']} cores; databases under "
        f"{meta['databases']}.",
        "",
        "| contender | how it runs |", "|---|---|",
        "| `topup-bot` | ours: `build/bin/topup-bot run --config FILE`; the YooMoney module only "
        "(`[modules] load = [\"handlers.payments.molvane\"]`), `[store] group_commit = true`, "
        "`[log] level = \"warning\"`, `TELEGRAM_BOT_TOKEN=1:bench`, `YOOMONEY_SECRET_KEY` from "
        "the environment, `[telegram] api_url` at `bench/telegram_stub` (a C++ Bot API stand-in "
        "on its own port that answers at once), `[outbox]` pacing off (the stub takes messages "
        "as fast as they come). Per credit it also queues the user's \"Баланс пополнен\" "
        "message: a row of its outbox written in the credit's own transaction (one more insert "
        "in the same commit, no second fsync), which its message sender thread then sends "
        "through the stub and marks sent; the 200 does not wait for the send |",
        "| `topup-bot-nogroup` | the same with `group_commit = false`: one transaction, one "
        "fsync, per credit |",
        "| `aiohttp` | `bench/peers/aiohttp_peer.py`: Debian's aiohttp on asyncio, the `sqlite3` "
        "module on one worker thread, one transaction per notification; no user notification |",
        "| `fastify` | `bench/peers/fastify_peer.js`: fastify 5, better-sqlite3 (synchronous, on "
        "the event loop), one transaction per notification; `NODE_ENV=production`; no user "
        "notification |",
        "",
        "Every contender is one process (topup-bot: an event loop thread, its SQLite thread, "
        "a checkpoint thread and a message sender thread), the same journal mode and "
        "synchronous setting, the same bodies and connection counts. Differences left as they "
        "are: topup-bot does more per notification (the outbox row in the credit's transaction, "
        "and the outgoing sendMessage and its mark, on a thread of its own), can group "
        "commits, which the peers cannot, and creates its database with 1 KiB pages where the peers keep SQLite's 4 KiB (the peers at 1 KiB pages gained nothing in "
        "a side run; bench/README.md).",
        "",
        "| contender | connections | credited/s | p50 ms | p99 ms | p99.9 ms | topup-bot ÷ it "
        "| topup-bot-nogroup ÷ it | status |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        n = r["connections"]
        out.append(
            f"| {r['contender']} | {n} | {num(r['credited_per_s'])} | {ms(r['p50_ms'])} | "
            f"{ms(r['p99_ms'])} | {ms(r['p999_ms'])} | "
            f"{ratio(rate_at(rows, 'topup-bot', n), r['credited_per_s'])} | "
            f"{ratio(rate_at(rows, 'topup-bot-nogroup', n), r['credited_per_s'])} | "
            f"{r['status']} |")
    out += [""] + cmd(commands.get("webhook"))
    out += [f"- {v}" for v in meta.get("versions", [])] + [""]
    out += [CONFORMANCE_NOTE, ""]
    out += run_notes(data, rows)

    out += ["### Three runs at 64 connections", "",
            "The table above's run at 64 connections and two more of every contender, one "
            "after the other; the goal's ratios are taken from the medians.", "",
            *three_runs_table(figures, rows), ""]
    for shown in commands.get("webhook64") or []:
        out += cmd(shown)
    out += ["### Paced to half of our peak", "",
            "The same load at 64 connections, each connection sending on a fixed schedule "
            "(spread over the interval, catching up after a slow answer) so that all together "
            "send half the contender's own best credited/s from the table above; topup-bot "
            "three times (its p99 has a goal, and a single slow fsync moves it), "
            "topup-bot-nogroup once.", "",
            *paced_table([r for d in figures.get("paced") or [] for r in d["results"]]), ""]
    for shown in commands.get("paced") or []:
        out += cmd(shown)
    out += goal_verdict(figures)
    return out


def goal_verdict(figures: dict) -> list[str]:
    ours = median64(figures, "topup-bot")
    if not ours:
        return []
    parts = []
    for peer, goal in WEBHOOK_GOALS.items():
        theirs = median64(figures, peer)
        if theirs:
            got = ours / theirs
            parts.append(f"{got:.1f}× {peer} (goal {goal:g}×: "
                         f"{'met' if got >= goal else 'not met'})")
    out = ["**Goal at 64 connections** (medians of three runs): " + "; ".join(parts) + "."]
    paced = paced_row(figures, "topup-bot")
    if paced and paced["p99_ms"] is not None:
        each = ", ".join(ms(r["p99_ms"]) for r in paced_rows(figures, "topup-bot"))
        out[-1] += (f" p99 at half our peak: {paced['p99_ms']:.2f} ms, the median of the runs' "
                    f"{each} ms (goal under "
                    f"{P99_GOAL_MS:g} ms: {'met' if paced['p99_ms'] < P99_GOAL_MS else 'not met'})."
                    )
    prof = figures.get("profile")
    if prof and prof.get("tool") == "perf":
        out += [""] + bottleneck_notes(prof)
    return out + [""]


def bottleneck_notes(prof: dict) -> list[str]:
    """What the profile run shows about where our server's time goes (section 8 has the data)."""
    cpu = prof["cpu_s_by_thread"]
    per = prof["cpu_us_per_credit"]
    fsync = prof.get("syscalls", {}).get("fdatasync", {})
    credited = prof.get("traced_run", {}).get("credited", 0)
    out = ["What limits our server (from the profile run of section 8, same load at 64 "
           "connections):", ""]
    for thread in sorted(cpu, key=lambda t: -cpu[t]):
        if cpu[thread] < 0.05:
            continue
        extra = ""
        if thread == "store thread" and fsync.get("total_ms"):
            extra = (f", plus {fsync['ms_per_credit'] * 1000:.0f} µs per credit waiting in "
                     f"fdatasync")
        out.append(f"- **{thread}**: {cpu[thread]:.2f} s of CPU, {per.get(thread, 0):.0f} µs per "
                   f"credit{extra}.")
    if fsync.get("per_credit"):
        out.append(
            f"- **Group commit groups**: {fsync['per_credit']:.3f} fdatasync per credit, one "
            f"per {1 / fsync['per_credit']:.1f} credits on average ({fsync['calls']} for "
            f"{credited} credits, {fsync['total_ms'] / max(fsync['calls'], 1):.2f} ms each). "
            f"With 64 connections a group holds at most 64 credits, and fewer while the event "
            f"loop is still reading the next requests: the event loop's time per credit and the "
            f"store thread's (its CPU plus its share of an fdatasync) add up more than they "
            f"overlap.")
    slowest = slowest_step(prof)
    if slowest:
        out.append(f"- **Slowest step**: {slowest[1]} on the {slowest[0]}, {slowest[2]:.1f} µs "
                   f"per credit (section 8 lists every step).")
    out.append("- The payment-success message is sent from its own thread after the credit is "
               "durable (the 200 does not wait for it): its cost shows as the message sender "
               "thread's CPU, off the path.")
    return out + [""]


# ---------------------------------------------------------------------------------------------


def dispatch_rates(figures: dict) -> dict[str, float]:
    """Google Benchmark's median items/s per case, keyed like the grammY peer's."""
    rates = {}
    for b in (figures.get("dispatch") or {}).get("benchmarks", []):
        if b.get("aggregate_name") not in (None, "median"):
            continue
        key = b["name"].split("/")[0].removeprefix("BM_")
        if b.get("aggregate_name") == "median" or key not in rates:
            rates[key] = b.get("items_per_second")
    return rates


def dispatch_section(figures: dict, commands: dict) -> list[str]:
    ours = dispatch_rates(figures)
    grammy = figures.get("grammy") or {}
    ctx = (figures.get("dispatch") or {}).get("context", {})
    out = ["## 2. Bot update dispatch", "",
           "Button presses turned into answers per second, in process, with every Bot API call "
           "answered locally. **Ours** (`bench/dispatch_bench.cpp`, Google Benchmark, real time, "
           "median of 3 repetitions of at least 2 s): the bot as `topup-bot run` builds it "
           "(`host::app::Runtime`: settings, the SQLite store on a temporary file with "
           "`synchronous=FULL`, the host namespace, the real loader loading "
           "`handlers.payments.molvane`, the host menu router, the real dispatcher and the "
           "memory dialogue storage) with a transport that discards what is sent; updates go "
           "straight to the dispatcher (`process_update` one at a time, or `feed_update` for a "
           "batch of 256 chats, as the poller feeds them). **grammY** "
           "(`bench/peers/grammy_dispatch.js`, median of 3 runs of 2 s): the same two handlers "
           "and keyboards on grammY's `Bot`, fed with `bot.handleUpdate` (awaited one at a "
           "time, or 256 at once with `Promise.all`), every API call answered by an "
           "`api.config.use` transformer with a made-up ok result; the same account check in "
           "better-sqlite3 on a temporary file with the bot's schema, WAL and `synchronous=FULL`; "
           "dialogue state in grammY's `session` (in-memory). Both answer the callback query "
           "after the handler, as our dispatcher does. The presses go round 1,000 chats that "
           "are all seen once before timing, so the menu press finds an account and writes "
           "nothing.", "",
           "| case | topup-bot updates/s | grammY updates/s | topup-bot ÷ grammY |",
           "|---|---:|---:|---:|"]
    for key, what in DISPATCH_CASES:
        out.append(f"| {what} | {num(ours.get(key))} | {num(grammy.get(key))} | "
                   f"{ratio(ours.get(key), grammy.get(key))} |")
    out += ["", f"{ctx.get('num_cpus', '?')} cores as Google Benchmark counts them; grammY "
            f"{grammy.get('grammy', '?')}, Node {grammy.get('node', '?')}, better-sqlite3 "
            f"{grammy.get('better_sqlite3', '?')}.", ""]
    out += cmd(commands.get("dispatch")) + cmd(commands.get("grammy"))
    out += ["What differs, so the figures read right:", "",
            "- Our menu press reads the store twice (key count, account) through the store's own "
            "thread: each read is queued to it and its answer posted back to the event loop, two "
            "thread hand-overs per press. better-sqlite3 reads on the calling thread, so grammY "
            "pays no hand-over. In a batch the reads of many chats share a trip to the store "
            "thread." + store_share(ours),
            "- grammY's `session` keys by chat; our storage by chat and user (the same in "
            "private chats). Our dispatcher serialises each chat's updates with a per-chat "
            "queue; grammY's `handleUpdate` does not.",
            "- Neither run touches the network; in production each press also costs a "
            "sendMessage and an answerCallbackQuery over HTTPS.", ""]
    return out


def store_share(ours: dict) -> str:
    menu, amount = ours.get("MenuPress_OneByOne"), ours.get("AmountPress_OneByOne")
    if not menu or not amount or menu >= amount:
        return ""
    per_menu, per_amount = 1e6 / menu, 1e6 / amount
    return (f" One at a time, a menu press takes {per_menu:.1f} µs and a preset amount (no "
            f"store access) {per_amount:.1f} µs: the two reads' round trips are about "
            f"{per_menu - per_amount:.0f} µs of each menu press.")


# ---------------------------------------------------------------------------------------------


def memory_section(figures: dict, commands: dict) -> list[str]:
    mem = figures.get("memory") or {}
    gmem = figures.get("grammy_memory") or {}
    start = {r["name"]: r for r in (figures.get("startup") or {}).get("results", [])}
    out = ["## 3. Memory", "",
           "**Per dialogue**: resident memory (VmRSS) before and after 100,000 users each "
           "pressed \"300 ₽\" in the YooMoney menu, from distinct chats, through the real "
           "dispatcher and module (ours: `build/bin/memory_bench`, the same in-process bot as "
           "section 2, `malloc_trim` before each reading; heap = bytes malloc holds for the "
           "program, from `mallinfo2`). Each user then has a dialogue state and "
           "`{\"amount\": 300}` in the memory storage. grammY: the same presses through "
           "`bot.handleUpdate` into its in-memory session, `global.gc()` before each reading; "
           "heap = V8 `heapUsed`.", "",
           "| | topup-bot | grammY | grammY ÷ topup-bot |", "|---|---:|---:|---:|"]
    for key, what in (("rss_before", "VmRSS before"), ("rss_after", "VmRSS after 100,000")):
        out.append(f"| {what} | {mib(mem.get(key))} | {mib(gmem.get(key))} | "
                   f"{ratio(gmem.get(key), mem.get(key))} |")
    for key, what in (("rss_per_user", "resident bytes per dialogue"),
                      ("heap_per_user", "heap bytes per dialogue")):
        out.append(f"| {what} | {num(mem.get(key))} | {num(gmem.get(key))} | "
                   f"{ratio(gmem.get(key), mem.get(key))} |")
    out += [""] + cmd(commands.get("memory")) + cmd(commands.get("grammy_memory"))
    out += ["**Idle**: VmRSS of the server process 1 s after `/healthz` first answered 200 "
            "(from the start-up runs of section 5).", "",
            "| process | idle VmRSS | it ÷ topup-bot |", "|---|---:|---:|"]
    ours = start.get("topup-bot", {}).get("idle_rss_bytes")
    for name, r in start.items():
        out.append(f"| {name} | {mib(r.get('idle_rss_bytes'))} | "
                   f"{ratio(r.get('idle_rss_bytes'), ours)} |")
    return out + [""] + cmd(commands.get("startup"))


# ---------------------------------------------------------------------------------------------


def slow_section(figures: dict, commands: dict) -> list[str]:
    data = figures.get("slow")
    out = ["## 4. A slow provider", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    m = data["meta"]
    out += [f"topup-bot with both modules on; its YooKassa API is `build/bin/slow_yookassa` "
            f"(`host::yookassa::Emulator` on `host::http::Server`, every answer after "
            f"{m['delay_ms']} ms). In each run, on a fresh bot: YooMoney notifications paced at "
            f"{m['rate']:g}/s over {m['connections']} connections ({m['warmup_s']:g} s warm-up, "
            f"{m['duration_s']:g} s measured, credits checked as in section 1), and menu presses "
            f"(`pay_yoomoney`) at {m['presses_per_s']:g}/s handed out by `bench/telegram_stub` "
            f"through getUpdates, each timed from its hand-out to the bot's sendMessage for that "
            f"chat. In the other runs {m['stalled']} YooKassa notifications are in flight all "
            f"the time, each stalled in the bot's payment lookup for {m['delay_ms']} ms, then "
            f"credited and its user told: first with the senders spread over one delay, so "
            f"that lookups end evenly ({m['stalled'] * 1000 / m['delay_ms']:.0f}/s), then all "
            f"started together, so that every {m['delay_ms']} ms {m['stalled']} lookups end at "
            f"once. The kinds of run take turns, {m.get('repeat', 1)} runs of each; every figure "
            f"is the median over a kind's runs, but max ms is the largest, and the p99 of each "
            f"run is listed below the table. {m['cores']} cores.", "",
            "| run | YooMoney credited/s | p50 ms | p99 ms | p99.9 ms | menu press p50 ms | "
            "p99 ms | max ms | YooKassa notifications | their p50 ms |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in data["results"]:
        y, pr, k = r["yoomoney"], r["presses"], r.get("yookassa") or {}
        out.append(f"| {r['label']} | {num(y['credited_per_s'])} | {ms(y['p50_ms'])} | "
                   f"{ms(y['p99_ms'])} | {ms(y['p999_ms'])} | {ms(pr.get('p50_ms'))} | "
                   f"{ms(pr.get('p99_ms'))} | {ms(pr.get('max_ms'))} | "
                   f"{num(k.get('count')) if k else '—'} | {ms(k.get('p50_ms'))} |")
    out.append("")
    for r in data["results"]:
        def each(part: str, r: dict = r) -> str:
            return ", ".join(ms(x) for x in r[part].get("p99_each_ms", []))

        out.append(f"- {r['label']}: p99 of each run, YooMoney {each('yoomoney')} ms; menu "
                   f"press {each('presses')} ms")
    a = data["results"][0]
    for s in data["results"][1:]:
        out += ["", f"{s['label']} ÷ alone: YooMoney p99 "
                f"{ratio(s['yoomoney']['p99_ms'], a['yoomoney']['p99_ms'])}, menu press p99 "
                f"{ratio(s['presses'].get('p99_ms'), a['presses'].get('p99_ms'))}."]
    problems = [f"{r['label']}: {p}" for r in data["results"] for p in r["problems"]]
    if problems:
        out += ["", "Problems:", ""] + [f"- {p}" for p in problems]
    return out + [""] + cmd(commands.get("slow"))


# ---------------------------------------------------------------------------------------------


def startup_section(figures: dict, commands: dict) -> list[str]:
    data = figures.get("startup")
    out = ["## 5. Start-up", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    m = data["meta"]
    rows = data["results"]
    ours = next((r.get("median_ms") for r in rows if r["name"] == "topup-bot"), None)
    out += [f"From just before `exec` to the first 200 of `GET /healthz` (asked every "
            f"{m['poll_ms']:g} ms), {m['runs']} starts each, every start on a fresh database (the "
            f"schema is made each time). Each server is started as in section 1. `topup-bot` is "
            f"the webhook run's settings (YooMoney module only; `[yookassa] api_url` left at its "
            f"https default); `topup-bot (both modules)` also loads and enables the YooKassa "
            f"module, with every API on loopback http. {m['cores']} cores.", "",
            "| contender | median ms | min ms | max ms | it ÷ topup-bot (median) |",
            "|---|---:|---:|---:|---:|"]
    for r in rows:
        if "error" in r:
            out.append(f"| {r['name']} | {r['error']} | | | |")
            continue
        out.append(f"| {r['name']} | {num(r['median_ms'], 1)} | {num(r['min_ms'], 1)} | "
                   f"{num(r['max_ms'], 1)} | {ratio(r['median_ms'], ours)} |")
    by = {r["name"]: r for r in rows if "error" not in r}
    one, both = by.get("topup-bot"), by.get("topup-bot (both modules)")
    if one and both and one["median_ms"] > both["median_ms"]:
        out += ["", f"The YooMoney-only start is the slower one ({one['median_ms']:.0f} ms "
                f"against {both['median_ms']:.0f} ms, {mib(one['idle_rss_bytes'])} against "
                f"{mib(both['idle_rss_bytes'])} idle): the only difference that costs is the "
                f"https YooKassa URL. Every `host::http::Client` for an https base URL loads the "
                f"system's CA store when it is made (host/http/client.cpp, "
                f"`make_tls_context` in the constructor), and the runtime makes the YooKassa "
                f"client even when that module is not loaded. In production (Telegram over "
                f"https as well) each https client loads its own copy."]
    return out + [""] + cmd(commands.get("startup"))


# ---------------------------------------------------------------------------------------------


# The threads a credit passes through before its 200; the message sender works after it.
PATH_THREADS = ("event loop thread", "store thread")


def step_costs(prof: Optional[dict]) -> list[tuple[str, str, float]]:
    """(thread, step, µs per credit) of the webhook path, costliest first: each thread's CPU per
    credit shared out by its samples, and the store's wait in fdatasync as a step of its own."""
    if not prof or not prof.get("steps"):
        return []
    costs = []
    for thread in PATH_THREADS:
        steps = prof["steps"].get(thread, {})
        total = sum(steps.values())
        per_credit = prof["cpu_us_per_credit"].get(thread, 0)
        for name, n in steps.items():
            if total and not name.startswith("event loop"):
                costs.append((thread, name, n / total * per_credit))
    fsync = prof.get("syscalls", {}).get("fdatasync", {})
    if fsync.get("ms_per_credit"):
        costs.append(("store thread", "store: waiting for the commit's fdatasync",
                      fsync["ms_per_credit"] * 1000))
    return sorted(costs, key=lambda c: -c[2])


def slowest_step(prof: Optional[dict]) -> Optional[tuple[str, str, float]]:
    costs = step_costs(prof)
    return costs[0] if costs else None


def profile_section(figures: dict, commands: dict) -> list[str]:
    prof = figures.get("profile")
    out = ["## 8. Profile of our webhook path", ""]
    if not prof:
        return out + ["No figures: the run failed (see Failures above).", ""]
    m = prof["meta"]
    if prof["tool"] != "perf":
        out += ["perf could not run here; callgrind on a light load (4 connections) instead.",
                "", "| own cost % | function |", "|---:|---|"]
        out += [f"| {r['percent']:.2f} | `{r['symbol']}` |" for r in prof["top"]]
        return out + [""] + cmd(commands.get("profile"))
    out += [f"topup-bot (as in section 1, group commit on) under the webhook load at "
            f"{m['connections']} connections, sampled by `perf record -e cpu-clock -F "
            f"{m['frequency']} --call-graph dwarf` for {m['duration_s']:g} s after the warm-up; "
            f"its fdatasync and connect calls timed by `perf trace -s` in a second, identical run "
            f"(not sampled, so the sampling does not weigh on it). {m['cores']} cores. Sampled "
            f"run: {num(prof['credited_per_s'])} credited/s, p50 {ms(prof['p50_ms'])} ms, p99 "
            f"{ms(prof['p99_ms'])} ms.", ""]
    costs = step_costs(prof)
    if costs:
        out += [f"**Slowest step: {costs[0][1]}**, on the {costs[0][0]}: {costs[0][2]:.1f} µs "
                f"per credit. The steps of the path before the 200, by time per credit (a "
                f"thread's CPU per credit shared out by its samples; the store's fdatasync wait "
                f"from the traced run):", "",
                "| thread | step | µs per credit |", "|---|---|---:|"]
        out += [f"| {t} | {n} | {c:.1f} |" for t, n, c in costs] + [""]
    out += ["CPU per thread:", "", "| thread | CPU s | µs per credit |", "|---|---:|---:|"]
    for name, s in prof["cpu_s_by_thread"].items():
        out.append(f"| {name} | {s:.2f} | {prof['cpu_us_per_credit'].get(name, 0):.1f} |")
    out += ["", "System calls per credit (traced run):", "",
            "| call | calls | per credit | total ms | ms each |", "|---|---:|---:|---:|---:|"]
    for name, c in prof.get("syscalls", {}).items():
        out.append(f"| {name} | {c['calls']} | {c['per_credit']:.3f} | {c['total_ms']:.0f} | "
                   f"{c['total_ms'] / max(c['calls'], 1):.3f} |")
    out += ["", "Samples by step of the webhook path (from each sample's call chain; the first "
            "matching rule in `STEPS` of bench/profile_webhook.py names the step):", ""]
    for role, steps in prof["steps"].items():
        total = sum(steps.values())
        if total < 20:
            continue
        out += [f"| {role}: step | samples | share |", "|---|---:|---:|"]
        out += [f"| {name} | {n} | {n / total * 100:.1f}% |" for name, n in steps.items()]
        out += [""]
    out += ["Top functions by own samples (whole process):", "",
            "| own % | object | function |", "|---:|---|---|"]
    out += [f"| {r['percent']:.2f} | {r['dso']} | `{r['symbol']}` |" for r in prof["top"]]
    out += ["", "Our functions by samples in them and what they call:", "",
            "| with callees % | own % | function |", "|---:|---:|---|"]
    out += [f"| {r['percent']:.2f} | {r['self']:.2f} | `{r['symbol']}` |"
            for r in prof.get("top_own_inclusive", [])]
    if prof.get("problems"):
        out += ["", "Problems:", ""] + [f"- {p}" for p in prof["problems"]]
    return out + [""] + cmd(commands.get("profile"))


# ---------------------------------------------------------------------------------------------


def pg_webhook_section(figures: dict, commands: dict) -> list[str]:
    view = pg_view(figures)
    data = view["webhook"]
    out = ["## 6. Payment webhook on PostgreSQL", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    meta = data["meta"]
    rows = data["results"]
    s = meta.get("pg_settings", {})
    out += [
        f"The load, the bodies and the checks of section 1, with every contender's payments and "
        f"balances in a database of its own on one throw-away PostgreSQL 15 server that the "
        f"harness starts for the run (`initdb` in a temporary directory, as the `postgres` user "
        f"when run as root): initdb's settings apart from its port, address and socket "
        f"directory, so durable (`fsync={s.get('fsync')}`, `synchronous_commit="
        f"{s.get('synchronous_commit')}`, `full_page_writes={s.get('full_page_writes')}`, "
        f"`commit_delay={s.get('commit_delay')}`), the same for every contender. Each run gets "
        f"a fresh database and a CHECKPOINT before it; every client connects over TCP on "
        f"127.0.0.1 with a password (scram-sha-256, from `PGPASSWORD`). **credited/s** counts a "
        f"run only if the database then holds exactly one payment per 200 with the user and "
        f"kopecks sent and every balance is the sum of its payments (for topup-bot also: one "
        f"message per credit taken by the stub). {meta['cores']} cores; data under "
        f"{meta['databases']}.",
        "",
        "| contender | how it runs |", "|---|---|",
        "| `topup-bot` | ours, as in section 1 with `[store] accounts = \"postgresql://postgres@"
        "127.0.0.1:PORT/DB\"`: the PostgreSQL store (`host/account_store/pg_store.*`) on its "
        "default pool of 4 connections (`PgStoreOptions`), each credit one prepared statement "
        "(insert-or-nothing on the payment's key, the balance, the outbox row), with group "
        "commit: the credits that arrive while a connection's previous group commits share one "
        "transaction; each answered after that commit. The message to the user rides in the "
        "same transaction and is sent afterwards |",
        "| `topup-bot-nogroup` | the same with `group_commit = false`: a transaction per "
        "credit, pipelined on the 4 connections |",
        "| `aiohttp+asyncpg` | `bench/peers/aiohttp_pg_peer.py`: Debian's aiohttp and asyncpg, "
        "`asyncpg.create_pool(dsn)` with its defaults (10 connections); per notification "
        "`async with pool.acquire()` and `con.transaction()`: the insert-or-nothing of the "
        "payment, the balance only if it was inserted, commit (4 round trips, statements "
        "prepared by asyncpg's cache); no user notification |",
        "| `fastify+pg` | `bench/peers/fastify_pg_peer.js`: fastify 5 and `pg` (node-postgres) "
        "`new Pool({ connectionString })` with its defaults (at most 10 connections); per "
        "notification `pool.connect()`, `BEGIN`, the named (prepared) insert-or-nothing, the "
        "balance only if inserted, `COMMIT` (4 round trips); `NODE_ENV=production`; no user "
        "notification |",
        "",
        "Both peers keep the tables of the SQLite peers (bigint kopecks, a unique (provider, "
        "provider payment id)); ours has the same two tables plus its outbox, whose row (and its "
        "two indexes) each credit also writes. The peers' pool sizes are their libraries' "
        "defaults, as their users would leave them; each of their transactions waits for its "
        "own commit, whose WAL flushes PostgreSQL shares between the backends committing at "
        "once.",
        "",
        "| contender | connections | credited/s | p50 ms | p99 ms | p99.9 ms | topup-bot ÷ it "
        "| status |", "|---|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        n = r["connections"]
        out.append(f"| {r['contender']} | {n} | {num(r['credited_per_s'])} | {ms(r['p50_ms'])} "
                   f"| {ms(r['p99_ms'])} | {ms(r['p999_ms'])} | "
                   f"{ratio(rate_at(rows, 'topup-bot', n), r['credited_per_s'])} | "
                   f"{r['status']} |")
    out += [""] + cmd(commands.get("pg_webhook"))
    out += [f"- {v}" for v in meta.get("versions", [])] + [""]
    out += run_notes(data, rows)
    out += ["### Three runs at 64 connections", "",
            "The table's run at 64 connections and two more of ours and the two peers; the "
            "goal's ratios are taken from the medians.", "",
            *three_runs_table(view, rows), ""]
    for shown in commands.get("pg_webhook64") or []:
        out += cmd(shown)
    out += ["### Paced to half of our peak", "",
            "Ours at 64 connections, each connection on a fixed schedule, all together half of "
            "ours' best credited/s in the table above; three runs.", "",
            *paced_table(paced_rows(view, "topup-bot")), ""]
    for shown in commands.get("pg_paced") or []:
        out += cmd(shown)
    parts = []
    ours_median = median64(view, "topup-bot")
    for peer, goal in PG_WEBHOOK_GOALS.items():
        theirs = median64(view, peer)
        if ours_median and theirs:
            got = ours_median / theirs
            parts.append(f"{got:.1f}× {peer} (goal {goal:g}×: "
                         f"{'met' if got >= goal else 'not met'})")
    paced = paced_row(view, "topup-bot")
    if parts:
        line = "**Goal at 64 connections** (medians of three runs): " + "; ".join(parts) + "."
        if paced and paced["p99_ms"] is not None:
            line += (f" p99 at half our peak: {paced['p99_ms']:.2f} ms, the median of three runs "
                     f"(goal under {P99_GOAL_MS:g} ms: "
                     f"{'met' if paced['p99_ms'] < P99_GOAL_MS else 'not met'}).")
        out += [line, ""]
    return out


def pg_hosts_section(figures: dict, commands: dict) -> list[str]:
    data = figures.get("pg_hosts")
    out = ["## 7. Several hosts on one PostgreSQL", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    meta = data["meta"]
    out += [
        f"Ours only: one, two and three `topup-bot run` processes on one database of one "
        f"throw-away PostgreSQL (as in section 6), each host its own port, its own Telegram "
        f"stub and its store's pool of 4 connections; one wrk per host at once, "
        f"{meta['connections']} connections each, each wrk posting its own share of the "
        f"bodies, {meta['warmup_s']:g} s warm-up then {meta['duration_s']:g} s measured; "
        f"credits/s summed over the hosts, every credit checked as in section 1 and the stubs "
        f"together one message per credit (any host may send any message). Read over the "
        f"measured seconds: the server's processes' CPU (cores busy), each host's CPU and its "
        f"event loop thread's share of the wall time, wrk's CPU, how busy the machine's "
        f"{meta['cores']} cores were and how many of them went to other processes (others "
        f"working on the machine), WAL flushes (`wal_sync` of `pg_stat_wal`) and commits "
        f"(`pg_stat_database`) per second, and what the database's backends were doing "
        f"(`pg_stat_activity` every 20 ms: `CPU` running, `idle` waiting for the host's next "
        f"statement, else their wait event). {meta['postgres']}; an fdatasync of 8 kB on its "
        f"file system takes {meta['fdatasync_us']:.0f} µs (median of 200). Each figure is the "
        f"median of {meta['runs']} runs (by credits/s).",
        "",
        "| hosts | credits/s | per host | p50 ms | p99 ms | server cores | host cores | event "
        "loop busy | wrk cores | machine busy | other cores | WAL flushes/s | commits/s | "
        "backends' time |",
        "|---:|---:|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---|"]
    for n, r in data.get("medians", {}).items():
        waits = ", ".join(f"{k} {v:.0%}" for k, v in r["waits"].items() if v >= 0.03)
        out.append(
            f"| {n} | {num(r['credited_per_s'])} | "
            f"{', '.join(num(x) for x in r['per_host'])} | {ms(r['p50_ms'])} | "
            f"{ms(r['p99_ms'])} | {r['server_cores']:.2f} | "
            f"{', '.join(f'{x:.2f}' for x in r['host_cores'])} | "
            f"{', '.join(f'{x:.0%}' for x in r['loop_busy'])} | {r['load_cores']:.2f} | "
            f"{r['machine_busy']:.0%} | {r['other_cores']:.2f} | {r['wal_syncs_per_s']:,.0f} | "
            f"{r['commits_per_s']:,.0f} | {waits} |")
    every = [r for r in data.get("results", [])]
    out += ["", "Each run's credits/s: " + "; ".join(
        f"{n} hosts: " + ", ".join(num(r["credited_per_s"]) if r["credited_per_s"] else r["status"]
                                   for r in every if r["hosts"] == int(n))
        for n in data.get("medians", {})) + ".", ""]
    out += cmd(commands.get("pg_hosts"))
    problems = [f"{r['hosts']} hosts, run {r['run']}: {x}" for r in every for x in r["reasons"]]
    if problems:
        out += ["Problems:", ""] + [f"- {x}" for x in problems] + [""]
    out += hosts_verdict(data) + [""]
    return out


def hosts_verdict(data: dict) -> list[str]:
    """What limits the curve, in a sentence or two, from the medians' figures."""
    medians = data.get("medians", {})
    if not medians:
        return []
    one, last = medians[min(medians, key=int)], medians[max(medians, key=int)]
    flush_us = data["meta"]["fdatasync_us"]
    waits = last["waits"]
    wal_wait = sum(v for k, v in waits.items() if "WALWrite" in k or "WALSync" in k)
    lock_wait = sum(v for k, v in waits.items() if k.startswith(("Lock", "LWLock: Buffer")))
    loops = ", ".join(f"{x:.0%}" for x in last["loop_busy"])
    first = (f"One host credits {num(one['credited_per_s'])}/s with its event loop thread busy "
             f"{one['loop_busy'][0]:.0%} of the time"
             + (", bound by that thread" if one["loop_busy"][0] >= 0.85 else "")
             + f"; {last['hosts']} hosts credit {num(last['credited_per_s'])}/s "
             f"({last['credited_per_s'] / one['credited_per_s']:.2f}× one) with their event "
             f"loops busy {loops}"
             + (" and so waiting for the server's commits" if max(last["loop_busy"]) < 0.85
                else "") + ".")
    second = (f"The server then uses {last['server_cores']:.1f} cores, and its backends spend "
              f"{wal_wait:.0%} of their time on WAL flushes (waiting for the one flush at a time, "
              f"or flushing: {num(last['wal_syncs_per_s'])} flushes a second of about "
              f"{flush_us:.0f} µs, "
              f"{last['credited_per_s'] / max(last['wal_syncs_per_s'], 1):.0f} credits each), "
              f"{lock_wait:.0%} on locks and hot pages, {waits.get('CPU', 0):.0%} running and "
              f"{waits.get('idle', 0):.0%} idle waiting for the hosts; the machine was "
              f"{last['machine_busy']:.0%} busy ({last['load_cores']:.1f} cores of wrk, "
              f"{last['other_cores']:.1f} of other processes).")
    return [f"**What limits the curve:** {first} {second}"]


def outbox_section(figures: dict, commands: dict) -> list[str]:
    data = figures.get("outbox")
    out = ["## 12. The outbox's sender", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    out += [
        "`bench/outbox_bench.py`, for each store, ours with `bench/telegram_stub` as its Bot "
        "API. **Throughput, pacing off** (`[outbox] global_per_second = 0`, "
        "`chat_per_second = 0`): while wrk posts signed YooMoney notifications for 1 + 3 s over "
        "64 connections, the stub answers every sendMessage with a 429 asking to retry after "
        "a second, so every credit's message waits in the store's outbox; then the stub takes "
        "messages again and the sender drains the backlog. Messages/s is from the first "
        "message the stub took to the last; the backlog is about 8 messages to each of "
        "10,000 chats, each chat's in the order queued (one in flight per chat, 32 at once).",
        "",
        "| store | backlog (messages) | chats | messages/s | first taken after | all taken after "
        "| problems |", "|---|---:|---:|---:|---:|---:|---|"]
    for r in data.get("throughput", []):
        out.append(f"| {r['store']} | {num(r.get('backlog'))} | {num(r.get('chats'))} | "
                   f"{num(r.get('messages_per_s'))} | {num(r.get('first_after_s'), 2)} s | "
                   f"{num(r.get('drained_after_s'), 2)} s | {'; '.join(r['problems']) or 'none'} |")
    out += ["", "The times are from the moment the stub took messages again; the first message "
            "waits out the 429's second.", "",
            "**Pacing on** (Telegram's figures: 30 a second in all, 1 a second in one chat, the "
            "defaults): notifications posted one after another on one keep-alive connection at a "
            "fixed rate (at most the pace), each for a chat of its own; a message's delay runs from "
            "the moment its notification was answered 200 (the credit committed just before) to "
            "the moment the stub took it (both on the machine's monotonic clock). Then a burst "
            "of notifications posted at once, a tenth of them for three chats ten times each: "
            "the stub's receive times of all the run's messages must show at most 30 in any "
            "window of one second and no chat two messages less than a second apart (0.98 s, "
            "for loopback jitter).", "",
            "| store | credits/s | credits | delay p50 ms | p99 ms | max ms | most taken in any 1 s "
            "| least gap in a chat | burst | burst all taken after | problems |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in data.get("paced", []):
        out.append(f"| {r['store']} | {r['rate']:g} for {r['seconds']:g} s | "
                   f"{num(r.get('credited'))} | {ms(r.get('delay_p50_ms'))} | "
                   f"{ms(r.get('delay_p99_ms'))} | {ms(r.get('delay_max_ms'))} | "
                   f"{r.get('most_in_a_second', '—')} | {num(r.get('least_chat_gap_ms'))} ms | "
                   f"{r['burst']} | {num(r.get('burst_drained_s'), 1)} s | "
                   f"{'; '.join(r['problems']) or 'none'} |")
    out += [""] + cmd(commands.get("outbox"))
    return out


def scrape_table(data: dict) -> list[str]:
    meta = data["meta"]
    out = [f"/metrics scraped by {meta['scrapers']} callers in a loop, {num(meta['sent'])} sent "
           f"messages in the outbox, notifications at {meta['rate']:g}/s over "
           f"{meta['connections']} connections, {meta['repeat']} runs of each kind (medians), "
           f"{meta['cores']} cores.", "",
           "| store | p50 alone (ms) | p50 scraped | × | p99 alone (ms) | p99 scraped | × | scrapes/s | "
           "scrape p50 (ms) | problems |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in data["results"]:
        alone, scraped = r["alone"], r["scraped"]
        out.append(f"| {r['store']} | {ms(alone['p50_ms'])} | {ms(scraped['p50_ms'])} | "
                   f"{num(r['p50_ratio'], 2)}× | {ms(alone['p99_ms'])} | "
                   f"{ms(scraped['p99_ms'])} | {num(r['p99_ratio'], 2)}× | "
                   f"{num(scraped['scrapes_per_s'])} | {ms(scraped['scrape_p50_ms'])} | "
                   f"{'; '.join(r['problems']) or 'none'} |")
    return out + ["", f"Command: `{meta['command']}`", ""]


def scrape_section(figures: dict, commands: dict) -> list[str]:
    data = figures.get("scrape")
    out = ["## 14. /metrics scraped in a loop", ""]
    if not data:
        return out + ["No figures: the run failed (see Failures above).", ""]
    return out + [
        "`bench/metrics_scrape_bench.py`: ours with a week of sent messages in its outbox; the "
        "notifications' latency with no scraping, and with callers scraping /metrics (on its "
        "own address, on the same event loop) as fast as it answers. A scrape reads no store "
        "(the outbox's backlog is read off its index every 5 s) and the text is rendered at most "
        "four times a second.", ""] + scrape_table(data)
