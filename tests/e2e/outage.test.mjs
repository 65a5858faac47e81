// Drills of a store that stops answering while the bot works: PostgreSQL frozen (its processes
// stopped with SIGSTOP, as a frozen machine or a network that drops every packet looks), Redis
// frozen, and Redis killed (in webhook and in polling mode), each during a storm of signed
// YooMoney notifications and of button presses. The bot must answer every request within its
// deadline, keep /healthz and /metrics answering, keep its memory bounded, say it is not ready
// while the store is gone and ready within a second of the first success after it is back,
// recover without a restart, acknowledge every press, and credit every notification answered 200
// exactly once. The figures of each drill are printed as the test's diagnostics.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { Agent } from 'node:http';
import { after, before, describe, it } from 'node:test';
import {
  botSettings, deliver, postJson, residentBytes, settle, startBot, startBotApiStub, startPostgres,
  startRedis, tempDir, waitFor, writeSettings, yoomoneyHash,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_outage';
const WALLET_SECRET = 'e2e-outage-wallet-secret';
const WEBHOOK_SECRET = 'e2e_outage-Webhook-secret';
const SECRETS = { TELEGRAM_BOT_TOKEN: TOKEN, YOOMONEY_SECRET_KEY: WALLET_SECRET,
  YOOKASSA_SECRET_KEY: 'test_e2e-outage-kassa-secret', TELEGRAM_WEBHOOK_SECRET: WEBHOOK_SECRET };

const STORE_TIMEOUT_S = 2;    // [store] timeout_seconds: a store call's deadline
const HANDLER_TIMEOUT_S = 4;  // [http] handler_timeout_seconds
// Notifications in flight at once, on kept-alive connections: fewer than the connection cap, so
// that the server never closes an idle one of them to make room (what it does at the cap, and the
// places it keeps beyond it for /healthz, are host/http/server_test.cpp's).
const SENDERS = 40;
const OUTAGE_MS = 6000;       // longer than every deadline
// The slowest any answer may be: the handler's limit, with room for a slow (sanitized) build.
const ANSWER_BOUND_MS = HANDLER_TIMEOUT_S * 1000 + 1500;
const MEMORY_BOUND = 128 * 1024 * 1024;  // what the outage may add to the resident memory

// A new signed p2p-incoming notification of 100 roubles, for users in turn: a few messages each
// wait in the outbox, as from many users' payments.
const USERS = 10000;
let issued = 0;
function notification() {
  const user = 1 + (issued++ % USERS);
  const fields = {
    notification_type: 'p2p-incoming', operation_id: randomUUID(), amount: '97.00',
    withdraw_amount: '100.00', currency: '643', datetime: '2026-12-24T10:00:00Z',
    sender: '41001000040', codepro: 'false', label: String(user),
  };
  return { key: fields.operation_id, user,
    body: new URLSearchParams({ ...fields, sha1_hash: yoomoneyHash(fields, WALLET_SECRET) })
      .toString() };
}

// Posts a notification on kept-alive connections: its status, or why it was not answered.
const post = (agent, url, body) =>
  deliver(agent, url, 'application/x-www-form-urlencoded', body);

// SENDERS loops, each posting a new notification as soon as its last one is answered: every
// post's notification, status, start and end (ms).
function startStorm(bot) {
  const agent = new Agent({ keepAlive: true });
  const posts = [];
  let running = true;
  const loops = Array.from({ length: SENDERS }, async () => {
    while (running) {
      const payment = notification();
      const record = { payment, start: Date.now() };
      posts.push(record);
      record.status = await post(agent, `${bot.url}/webhooks/yoomoney`, payment.body);
      record.end = Date.now();
    }
  });
  return {
    posts,
    stop: async () => {
      running = false;
      await Promise.all(loops);
      agent.destroy();
    },
  };
}

// A button press of its own chat every PRESS_EVERY ms, as Telegram sends it: posted to the
// webhook again every 500 ms until it is answered 200 (Telegram sends an update again while the
// bot answers anything else), or queued for getUpdates. Each press's id, when it was first sent,
// and the statuses it was answered with.
const PRESS_EVERY = 250;
let pressed = 0;
function startPresses(bot, stub, mode) {
  const agent = new Agent({ keepAlive: true });
  const presses = [];
  const sending = [];
  const timer = setInterval(() => {
    const n = ++pressed;
    const user = { id: 600000 + n, is_bot: false, first_name: 'Dee' };
    const update = { update_id: 700000 + n, callback_query: { id: `press-${n}`, from: user,
      data: 'menu', message: { message_id: 1, date: Math.floor(Date.now() / 1000), from: user,
        chat: { id: user.id, type: 'private' } } } };
    const press = { id: update.callback_query.id, sent: Date.now(), statuses: [] };
    presses.push(press);
    if (mode === 'polling') {
      stub.push(update);
      return;
    }
    sending.push((async () => {
      for (let attempt = 1; attempt <= 60; ++attempt) {
        const status = await deliver(agent, `${bot.url}/webhooks/telegram`, 'application/json',
          JSON.stringify(update), { 'X-Telegram-Bot-Api-Secret-Token': WEBHOOK_SECRET });
        press.statuses.push(status);
        if (status === 200) return;
        await settle(500);
      }
    })());
  }, PRESS_EVERY);
  return {
    presses,
    stop: async () => {
      clearInterval(timer);
      await Promise.all(sending);
      agent.destroy();
    },
  };
}

// Every press was acknowledged (answerCallbackQuery) once the bot had it: the figures.
async function assertEveryPressAcknowledged(t, name, stub, presses) {
  const acknowledged = () => new Map(stub.calls.filter((c) => c.method === 'answerCallbackQuery')
    .map((c) => [c.params.callback_query_id, c.at]));
  await waitFor('every press to be acknowledged', () =>
    presses.every((p) => acknowledged().has(p.id)), { timeout: 20000 }).catch(() => {});
  const answered = acknowledged();
  assert.deepEqual(presses.filter((p) => !answered.has(p.id)).map((p) => p.id), [],
    'presses never acknowledged');
  const sentAgain = presses.filter((p) => p.statuses.length > 1).length;
  t.diagnostic(`${name}: ${presses.length} presses, ${sentAgain} sent again after a refusal, ` +
    `the slowest acknowledged ${max(presses.map((p) => answered.get(p.id) - p.sent))} ms ` +
    'after it was first sent');
}

// GETs `url` every `every` ms: each answer's start, status, time taken and text.
function watch(url, every) {
  const samples = [];
  let running = true;
  const loop = (async () => {
    while (running) {
      const sample = { start: Date.now() };
      try {
        const response = await fetch(url, { signal: AbortSignal.timeout(10000) });
        sample.status = response.status;
        sample.text = await response.text();
      } catch (error) {
        sample.status = `${error.name}: ${error.message}`;
      }
      sample.ms = Date.now() - sample.start;
      samples.push(sample);
      await settle(every);
    }
  })();
  return { samples, stop: async () => { running = false; await loop; } };
}

// The bot's resident memory every 200 ms: {at, bytes}.
function watchMemory(pid) {
  const samples = [];
  const timer = setInterval(() => samples.push({ at: Date.now(), bytes: residentBytes(pid) }), 200);
  return { samples, stop: () => clearInterval(timer) };
}

const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
const max = (values) => values.reduce((a, b) => Math.max(a, b), 0);

// The provider sends every notification not answered 200 again until it is: resolves once each
// has been answered 200 once.
async function deliverTheRest(bot, posts) {
  const agent = new Agent({ keepAlive: true });
  const answered = new Set(posts.filter((p) => p.status === 200).map((p) => p.payment.key));
  const rest = [...new Map(posts.filter((p) => !answered.has(p.payment.key))
    .map((p) => [p.payment.key, p.payment])).values()];
  let next = 0;
  try {
    await Promise.all(Array.from({ length: SENDERS }, async () => {
      while (next < rest.length) {
        const payment = rest[next++];
        for (let attempt = 1; ; ++attempt) {
          const status = await post(agent, `${bot.url}/webhooks/yoomoney`, payment.body);
          if (status === 200) break;
          assert.ok(attempt < 50, `${payment.key} never answered 200 (last: ${status})`);
          await settle(200);
        }
      }
    }));
  } finally {
    agent.destroy();
  }
  return rest.length;
}

// Every notification posted is credited exactly once, to its user, and each balance is the sum
// of its user's credits.
async function assertCreditedOnce(pg, db, posts) {
  const payments = new Map(posts.map((p) => [p.payment.key, p.payment]));
  const rows = await pg.query('SELECT provider_payment_id, tg_id, amount FROM payments', db);
  const seen = new Set();
  const sums = new Map();
  for (const [key, user, kopecks] of rows) {
    assert.ok(!seen.has(key), `${key} credited twice`);
    seen.add(key);
    assert.equal(Number(user), payments.get(key)?.user, `${key} credited as it was not paid`);
    assert.equal(Number(kopecks), 10000);
    sums.set(Number(user), (sums.get(Number(user)) ?? 0) + 10000);
  }
  assert.equal(seen.size, payments.size, 'notifications answered 200 and not credited');
  const balances = new Map((await pg.query('SELECT tg_id, balance FROM accounts', db))
    .map(([user, balance]) => [Number(user), Number(balance)]));
  assert.deepEqual(balances, sums);
}

// Runs the storm, with /healthz, /readyz (with its reasons) and /metrics watched, and `outage`
// in the middle of it (it resolves when the store is back). The figures, and what was seen.
async function drill(bot, outage, presses) {
  const storm = startStorm(bot);
  const pressing = presses?.();
  const health = watch(`${bot.url}/healthz`, 200);
  const readiness = watch(`${bot.metricsUrl}/readyz`, 100);
  const scrapes = watch(`${bot.metricsUrl}/metrics`, 500);
  const memory = watchMemory(bot.child.process.pid);
  await settle(2000);
  const down = Date.now();
  await outage.begin();
  await settle(OUTAGE_MS);
  // What was asked before the store's return began is what "while down" means: a Redis
  // started again can be answering before its start resolves.
  const ending = Date.now();
  await outage.end();
  const back = Date.now();
  await waitFor('/readyz to answer 200 after the outage', () =>
    readiness.samples.some((s) => s.start > back && s.status === 200), { timeout: 30000 });
  await settle(2000);
  await storm.stop();
  await pressing?.stop();
  await Promise.all([health.stop(), readiness.stop(), scrapes.stop()]);
  memory.stop();

  const during = storm.posts.filter((p) => p.start >= down && p.start < back);
  const firstSuccess = Math.min(...storm.posts
    .filter((p) => p.status === 200 && p.end > back).map((p) => p.end));
  const ready = readiness.samples.find((s) => s.start > back && s.status === 200).start;
  const figures = {
    answersPerSecond: (during.filter((p) => typeof p.status === 'number').length /
      ((back - down) / 1000)).toFixed(0),
    slowestWhileDown: max(during.map((p) => p.end - p.start)),
    statusesWhileDown: during.reduce((counts, p) => ({ ...counts, [p.status]:
      (counts[p.status] ?? 0) + 1 }), {}),
    memoryBefore: max(memory.samples.filter((s) => s.at < down).map((s) => s.bytes)),
    memoryDuring: max(memory.samples.filter((s) => s.at >= down && s.at < back)
      .map((s) => s.bytes)),
    memoryAfter: memory.samples.at(-1).bytes,
    firstSuccessAfter: firstSuccess - back,
    readyAfterFirstSuccess: ready - firstSuccess,
    readyAfterBack: ready - back,
    slowestHealthz: max(health.samples.map((s) => s.ms)),
  };
  return { figures, storm, presses: pressing?.presses ?? [], health, readiness, scrapes, down,
    ending, back };
}

function report(t, name, f) {
  t.diagnostic(`${name}: ${f.answersPerSecond} answers a second while down, the slowest ` +
    `${f.slowestWhileDown} ms (${JSON.stringify(f.statusesWhileDown)}); memory ` +
    `${mib(f.memoryBefore)} before, ${mib(f.memoryDuring)} during, ${mib(f.memoryAfter)} after; ` +
    `the first 200 ${f.firstSuccessAfter} ms after the store was back, /readyz 200 ` +
    `${f.readyAfterBack} ms after it was back; /healthz at most ${f.slowestHealthz} ms`);
}

// What holds in every drill, whichever store was gone.
function assertBounded(seen) {
  const { figures: f, storm, health, scrapes } = seen;
  const unanswered = storm.posts.filter((p) => typeof p.status !== 'number')
    .map((p) => `${p.payment.key}: ${p.status}`);
  assert.deepEqual(unanswered, [], 'notifications not answered');
  const slow = storm.posts.filter((p) => p.end - p.start > ANSWER_BOUND_MS)
    .map((p) => `${p.payment.key}: ${p.status} after ${p.end - p.start} ms`);
  assert.deepEqual(slow, [], 'notifications answered after their deadline');
  assert.deepEqual(health.samples.filter((s) => s.status !== 200 || s.ms > ANSWER_BOUND_MS)
    .map((s) => `${s.status} after ${s.ms} ms`), [], '/healthz not answering throughout');
  assert.deepEqual(scrapes.samples.filter((s) => s.status !== 200).map((s) => s.status), [],
    '/metrics not answering throughout');
  assert.ok(f.memoryDuring - f.memoryBefore < MEMORY_BOUND,
    `memory grew from ${mib(f.memoryBefore)} to ${mib(f.memoryDuring)}`);
}

// /readyz answered 503 with `reason` all through the outage, once its deadline had passed.
function assertNotReadyWhileDown(seen, reason) {
  const { readiness, down, ending } = seen;
  const whileDown = readiness.samples.filter((s) =>
    s.start > down + STORE_TIMEOUT_S * 1000 + 500 && s.start + s.ms < ending);
  assert.ok(whileDown.length > 0, 'no /readyz while the store was gone');
  assert.deepEqual(whileDown.filter((s) => s.status !== 503 || !reason.test(s.text))
    .map((s) => `${s.status}: ${s.text}`), [], `/readyz while down (expected ${reason})`);
}

// Runs `body`; on failure, the bot's warnings and errors are added to the error (its info lines,
// one a credit, would hide them).
async function withWarnings(bot, body) {
  try {
    await body();
  } catch (error) {
    if (error instanceof Error) {
      const lines = bot.log().split('\n').filter((line) => / (warning|error) /.test(line));
      const tail = `\n--- topup-bot warnings and errors (the last 60) ---\n${
        lines.slice(-60).join('\n')}`;
      error.message += tail;
      error.stack += tail;
    }
    throw error;
  }
}

function settingsFor({ stub, database, dialogue, temp, mode = 'webhook' }) {
  return botSettings({
    telegramUrl: stub.url,
    database: `${temp.dir}/unused.db`,
    store: { accounts: database, dialogue, timeout_seconds: STORE_TIMEOUT_S,
      connect_timeout_seconds: STORE_TIMEOUT_S },
    http: { handler_timeout_seconds: HANDLER_TIMEOUT_S },
    telegram: mode === 'webhook'
      ? { mode, webhook_url: 'https://example.org/webhooks/telegram' } : { mode },
    log: 'info',
    config: { YOOKASSA_ENABLE: false },
  });
}

// A sanitized build keeps freed memory in quarantine: a small one, so that the figures are the
// bot's.
const SANITIZERS = process.env.ASAN_OPTIONS
  ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:quarantine_size_mb=16` } : {};

describe('a store that stops answering during a storm of notifications', () => {
  let pg;
  let redis;
  let stub;
  let temp;
  before(async () => {
    [pg, redis, stub, temp] = await Promise.all([startPostgres(), startRedis(),
      startBotApiStub(), tempDir('topup-e2e-outage-')]);
  });
  after(async () => {
    await pg?.stop();
    await redis?.stop();
    await stub?.stop();
    await temp?.remove();
  });

  it('PostgreSQL frozen: 503 within the deadline, then every 200 credited once', async (t) => {
    const database = await pg.createDatabase('frozen_pg');
    const settings = settingsFor({ stub, database, dialogue: 'memory', temp });
    const bot = await startBot(await writeSettings(temp.dir, settings, 'frozen_pg.toml'),
      { ...SECRETS, ...pg.env, ...SANITIZERS });
    try {
      await withWarnings(bot, async () => {
        const seen = await drill(bot, { begin: () => pg.freeze(), end: () => pg.thaw() },
          () => startPresses(bot, stub, 'webhook'));
        report(t, 'PostgreSQL frozen', seen.figures);
        await assertEveryPressAcknowledged(t, 'PostgreSQL frozen', stub, seen.presses);
        assertBounded(seen);
        assertNotReadyWhileDown(seen, /^store: /m);
        // The store's first success is the first notification answered 200 after it.
        assert.ok(seen.figures.readyAfterFirstSuccess <= 1500,
          `/readyz ready ${seen.figures.readyAfterFirstSuccess} ms after the first success`);
        const whileDown = seen.storm.posts.filter((p) =>
          p.start > seen.down + STORE_TIMEOUT_S * 1000 + 500 && p.end < seen.ending);
        assert.ok(whileDown.length > 0);
        assert.deepEqual(whileDown.filter((p) => p.status !== 503).map((p) => p.status), [],
          'notifications while frozen answered other than 503');
        assert.equal(bot.child.exit, undefined, 'the bot was restarted');
        const resent = await deliverTheRest(bot, seen.storm.posts);
        t.diagnostic(`${seen.storm.posts.length} notifications posted, ${resent} sent again ` +
          'until answered 200');
        await assertCreditedOnce(pg, 'frozen_pg', seen.storm.posts);
      });
    } finally {
      await bot.stop();
    }
  });

  for (const outage of ['frozen', 'killed']) {
    it(`Redis ${outage}: the payments go on, /readyz says why, dialogues work after`,
      async (t) => {
        const db = `redis_${outage}`;
        const database = await pg.createDatabase(db);
        const settings = settingsFor({ stub, database, dialogue: redis.url, temp });
        const bot = await startBot(await writeSettings(temp.dir, settings, `${db}.toml`),
          { ...SECRETS, ...pg.env, ...SANITIZERS });
        try {
          await withWarnings(bot, async () => {
            const seen = await drill(bot, outage === 'frozen'
              ? { begin: () => redis.freeze(), end: () => redis.thaw() }
              : { begin: () => redis.kill(), end: () => redis.restart() },
            () => startPresses(bot, stub, 'webhook'));
            report(t, `Redis ${outage}`, seen.figures);
            await assertEveryPressAcknowledged(t, `Redis ${outage}`, stub, seen.presses);
            assertBounded(seen);
            assertNotReadyWhileDown(seen, /^dialogues: /m);
            // Nothing but /readyz asks Redis here: its first success is /readyz's own, made
            // once the client has found Redis again (it tries at least once a second).
            assert.ok(seen.figures.readyAfterBack <= 2500,
              `/readyz ready ${seen.figures.readyAfterBack} ms after Redis was back`);
            // They need no dialogue. A credit may still miss its deadline now and then behind a
            // claim of the outbox's backlog on its connection, and is answered 503.
            assert.deepEqual(seen.storm.posts.filter((p) => p.status !== 200 && p.status !== 503)
              .map((p) => p.status), [], 'notifications answered but 200 or 503');
            const refused = seen.storm.posts.filter((p) => p.status === 503).length;
            assert.ok(refused * 1000 < seen.storm.posts.length,
              `${refused} of ${seen.storm.posts.length} notifications answered 503`);

            // A dialogue step after the outage: the bot answers /start through Redis again.
            const chat = outage === 'frozen' ? 500001 : 500002;
            const from = { id: chat, is_bot: false, first_name: 'Cid' };
            const update = { update_id: chat, message: { message_id: 1, from, text: '/start',
              date: Math.floor(Date.now() / 1000), chat: { id: chat, type: 'private' } } };
            const answered = await postJson(`${bot.url}/webhooks/telegram`, update,
              { 'X-Telegram-Bot-Api-Secret-Token': WEBHOOK_SECRET });
            assert.equal(answered.status, 200);
            await waitFor(`the answer to /start in chat ${chat}`, () =>
              stub.sent().some((c) => c.params.chat_id === chat), { timeout: 10000 });
            assert.equal(bot.child.exit, undefined, 'the bot was restarted');
            await deliverTheRest(bot, seen.storm.posts);
            await assertCreditedOnce(pg, db, seen.storm.posts);
          });
        } finally {
          await bot.stop();
        }
      });
  }

  it('Redis killed in polling mode: the presses wait with Telegram and are all acknowledged',
    async (t) => {
      const database = await pg.createDatabase('redis_polling');
      const settings = settingsFor({ stub, database, dialogue: redis.url, temp, mode: 'polling' });
      const bot = await startBot(await writeSettings(temp.dir, settings, 'redis_polling.toml'),
        { ...SECRETS, ...pg.env, ...SANITIZERS });
      try {
        await withWarnings(bot, async () => {
          const seen = await drill(bot, { begin: () => redis.kill(), end: () => redis.restart() },
            () => startPresses(bot, stub, 'polling'));
          report(t, 'Redis killed, polling', seen.figures);
          assertBounded(seen);
          await assertEveryPressAcknowledged(t, 'Redis killed, polling', stub, seen.presses);
          assert.equal(bot.child.exit, undefined, 'the bot was restarted');
        });
      } finally {
        await bot.stop();
      }
    });
});
