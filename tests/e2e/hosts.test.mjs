// End-to-end tests of several topup-bot hosts on one PostgreSQL server: a storm of notifications
// each delivered to every host at once, the same storm with a host killed in it, messages to
// users sent once beside a host whose clock is wrong, one chat's presses spread over the hosts at
// the same moment, each update delivered to every host in a shuffled order with delays, and the
// lead in polling Telegram passed on when the poller dies, with the dialogues on PostgreSQL and on
// Redis.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import { Agent } from 'node:http';
import { after, before, describe, it } from 'node:test';
import {
  botSettings, deliver, postJson, settle, startBot, startBotApiStub, startPostgres, startRedis,
  startYooKassa, waitFor, writeSettings, tempDir, yoomoneyHash,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_hosts';
const WALLET_SECRET = 'e2e-hosts-wallet-secret';
const KASSA = { shopId: 100500, secret: 'test_e2e-hosts-kassa-secret' };
const WEBHOOK_SECRET = 'e2e_hosts-Webhook-secret';
const SECRETS = { TELEGRAM_BOT_TOKEN: TOKEN, YOOMONEY_SECRET_KEY: WALLET_SECRET,
  YOOKASSA_SECRET_KEY: KASSA.secret, TELEGRAM_WEBHOOK_SECRET: WEBHOOK_SECRET };
const SECRET_HEADER = { 'X-Telegram-Bot-Api-Secret-Token': WEBHOOK_SECRET };

const STORM_PAYMENTS = 10000;
const STORM_USERS = 500;
const KASSA_PAYMENTS = 150;
const IN_PARALLEL = 32;  // notifications in flight at once, each to its three hosts

// Roubles as the success message writes them: "112", "112,25".
function roubles(kopecks) {
  const cents = kopecks % 100;
  return `${Math.floor(kopecks / 100)}${cents ? `,${String(cents).padStart(2, '0')}` : ''}`;
}
const successText = (kopecks) => `Баланс пополнен на ${roubles(kopecks)} ₽.`;

// The storm's YooMoney payments: each user's k-th pays 100 + k roubles and 0, 25, 50 or 75
// kopecks, so that no two of a user's payments have the same amount, nor the same message.
function yoomoneyPayments(count, firstUser) {
  return Array.from({ length: count }, (_, i) => {
    const k = Math.floor(i / STORM_USERS);
    const kopecks = 10000 + 100 * k + 25 * (k % 4);
    const fields = {
      notification_type: 'p2p-incoming', operation_id: randomUUID(),
      amount: (kopecks * 0.97 / 100).toFixed(2), withdraw_amount: (kopecks / 100).toFixed(2),
      currency: '643', datetime: '2026-12-24T10:00:00Z', sender: '41001000040',
      codepro: 'false', label: String(firstUser + (i % STORM_USERS)),
    };
    return { key: `yoomoney/${fields.operation_id}`, user: firstUser + (i % STORM_USERS), kopecks,
      form: { ...fields, sha1_hash: yoomoneyHash(fields, WALLET_SECRET) } };
  });
}

// YooKassa payments made through the emulator's API and paid there, one a user, 300.50 each:
// their notification bodies, as YooKassa would post them.
async function kassaPayments(kassa, count, firstUser) {
  const auth = `Basic ${Buffer.from(`${KASSA.shopId}:${KASSA.secret}`).toString('base64')}`;
  const payments = [];
  for (let i = 0; i < count; ++i) {
    const user = firstUser + i;
    const created = await postJson(`${kassa.apiUrl}/payments`, {
      amount: { value: '300.50', currency: 'RUB' }, capture: true,
      confirmation: { type: 'redirect', return_url: 'https://t.me/topup_e2e_bot' },
      metadata: { user_id: user }, description: `Пополнение баланса ${user}`,
    }, { Authorization: auth, 'Idempotence-Key': randomUUID() });
    assert.equal(created.status, 200, created.text);
    const { id } = JSON.parse(created.text);
    payments.push({ key: `yookassa/${id}`, user, kopecks: 30050,
      notification: await kassa.succeed(id) });
  }
  return payments;
}

function hostSettings({ stub, kassa, uri, dialogue = uri, mode = 'webhook' }) {
  return botSettings({
    telegramUrl: stub.url,
    yookassaUrl: kassa?.apiUrl,
    store: { accounts: uri, dialogue },
    telegram: mode === 'webhook'
      ? { mode, webhook_url: 'https://example.org/webhooks/telegram' } : { mode },
    outbox: { global_per_second: 0, chat_per_second: 0 },
    log: 'info',
    config: kassa ? {} : { YOOKASSA_ENABLE: false },
  });
}

// `count` hosts of the one settings file, started at once; the password comes from PGPASSWORD.
// As instances of topup-bot@.service do, each listens where its environment says (port 0: one the
// system picks, so that no other test can take it between choosing and listening); `envs[i]` adds
// to the i-th host's environment. Should one fail to start, the others are stopped.
async function startHosts(count, dir, settings, pg, envs = []) {
  const file = await writeSettings(dir, settings, `${randomUUID()}.toml`);
  const started = await Promise.allSettled(Array.from({ length: count }, async (_, i) => {
    const host = await startBot(file, { ...SECRETS, ...pg.env, TOPUP_HTTP_LISTEN: '127.0.0.1:0',
      TOPUP_METRICS_LISTEN: '127.0.0.1:0', ...envs[i] });
    assert.match(host.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.notEqual(host.metricsUrl, host.url, 'metrics on an address of their own');
    return host;
  }));
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) {
    await stopHosts(started.filter((s) => s.status === 'fulfilled').map((s) => s.value));
    throw failed.reason;
  }
  return started.map((s) => s.value);
}

async function stopHosts(hosts) {
  await Promise.all((hosts ?? []).map((host) => host.stop()));
}

// Runs `body`; on failure, the tail of each host's log is added to the error.
async function withLogs(hosts, body) {
  try {
    await body();
  } catch (error) {
    if (error instanceof Error) {
      const tails = hosts.map((host, i) =>
        `\n--- host ${i} stderr (last 3000 characters) ---\n${host.log().slice(-3000)}`).join('');
      error.message += tails;
      error.stack += tails;
    }
    throw error;
  }
}

// Runs the jobs `parallel` at a time, in order; `onStart(i)` before the i-th.
async function runJobs(jobs, parallel, onStart = () => {}) {
  let next = 0;
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < jobs.length) {
      const i = next++;
      onStart(i);
      await jobs[i]();
    }
  }));
}

// Each payment's deliveries, posted at once: `targets(i)` names the hosts of the i-th payment,
// one a delivery. Resolves to each payment's [host, status] pairs.
async function storm(hosts, payments, targets, onStart) {
  const agent = new Agent({ keepAlive: true });
  const outcomes = payments.map(() => []);
  const post = (host, payment) => (payment.form
    ? deliver(agent, `${host.url}/webhooks/yoomoney`, 'application/x-www-form-urlencoded',
      new URLSearchParams(payment.form).toString())
    : deliver(agent, `${host.url}/webhooks/yookassa`, 'application/json',
      JSON.stringify(payment.notification)));
  try {
    await runJobs(payments.map((payment, i) => async () => {
      await Promise.all(targets(i).map(async (h) => {
        outcomes[i].push([h, await post(hosts[h], payment)]);
      }));
    }), IN_PARALLEL, onStart);
  } finally {
    agent.destroy();
  }
  return outcomes;
}

// Every payment row of the database, by its key: {user, kopecks}; and every balance, by user.
async function storedCredits(pg, db) {
  const payments = new Map();
  for (const [provider, id, user, kopecks] of await pg.query(
    'SELECT provider, provider_payment_id, tg_id, amount FROM payments', db)) {
    const key = `${provider}/${id}`;
    assert.ok(!payments.has(key), `${key} has two payment rows`);
    payments.set(key, { user: Number(user), kopecks: Number(kopecks) });
  }
  const balances = new Map((await pg.query('SELECT tg_id, balance FROM accounts', db))
    .map(([user, balance]) => [Number(user), Number(balance)]));
  return { payments, balances };
}

// Each balance is the sum of its payments, and nobody has a balance without them.
function assertBalancesAddUp({ payments, balances }) {
  const sums = new Map();
  for (const { user, kopecks } of payments.values()) {
    sums.set(user, (sums.get(user) ?? 0) + kopecks);
  }
  assert.deepEqual(new Map([...balances].filter(([, balance]) => balance !== 0)), sums);
}

// How many times each message (chat and text) reached the stub.
function sentMessages(stub) {
  const counts = new Map();
  for (const { params } of stub.sent()) {
    const key = `${params.chat_id}: ${params.text}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return counts;
}
const messageOf = ({ user, kopecks }) => `${user}: ${successText(kopecks)}`;

// The environment that sets a host's wall clock `offset` ahead (libfaketime, "+10m"); its steady
// clock stays true. A sanitizer's runtime then does not come first among the libraries, which it
// checks unless told not to.
function skewedClock(offset) {
  const lib = readdirSync('/usr/lib').map((dir) => `/usr/lib/${dir}/faketime/libfaketimeMT.so.1`)
    .find((file) => existsSync(file));
  assert.ok(lib, 'libfaketime is not installed; scripts/setup.sh installs faketime');
  const asan = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
  return { LD_PRELOAD: lib, FAKETIME: offset, FAKETIME_DONT_FAKE_MONOTONIC: '1',
    ASAN_OPTIONS: `${asan}verify_asan_link_order=0` };
}

// A small seeded generator (mulberry32), so that a failing order can be run again.
function seeded(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
function shuffled(items, random) {
  const out = [...items];
  for (let i = out.length - 1; i > 0; --i) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// A chat's /start and its presses of "pay" and "pay_yoomoney", as Telegram posts them, with ids
// from `firstId` on; and the bot's answers to them, in their order.
function dialogueUpdates(chat, firstId) {
  const from = { id: chat, is_bot: false, first_name: 'Ann' };
  const message = { message_id: 1, date: Math.floor(Date.now() / 1000), chat:
    { id: chat, type: 'private', first_name: 'Ann' } };
  const press = (data) => ({ callback_query: { id: `cq-${chat}-${data}`, from, data,
    chat_instance: String(chat), message: { ...message, text: 'Ваш баланс: 0 ₽' } } });
  return [{ message: { ...message, from, text: '/start' } }, press('pay'), press('pay_yoomoney')]
    .map((update, i) => ({ update_id: firstId + i, ...update }));
}
const DIALOGUE_ANSWERS = ['Ваш баланс: 0 ₽', 'Выберите способ пополнения:',
  'Выберите сумму пополнения:'];

describe('several hosts on one PostgreSQL', () => {
  let pg;
  let redis;
  let temp;
  before(async () => {
    [pg, redis, temp] = await Promise.all([startPostgres(), startRedis(),
      tempDir('topup-e2e-hosts-')]);
  });
  after(async () => {
    await pg?.stop();
    await redis?.stop();
    await temp?.remove();
  });

  // The dialogue storage, and so the coordination of the hosts, on each server.
  const BACKENDS = ['PostgreSQL', 'Redis'];
  const dialogueOn = (backend, uri) => (backend === 'Redis' ? redis.url : uri);

  describe('a storm of notifications delivered to every host at once', () => {
    let stub;
    let kassa;
    let hosts;
    after(async () => {
      await stopHosts(hosts);
      await kassa?.stop();
      await stub?.stop();
    });

    it('credits each payment once, tells each user once, and answers every delivery 200',
      async () => {
        stub = await startBotApiStub();
        kassa = await startYooKassa({ ...KASSA, confirmationBase: 'https://pay.example.test/' });
        const uri = await pg.createDatabase('storm');
        hosts = await startHosts(3, temp.dir, hostSettings({ stub, kassa, uri }), pg);
        await withLogs(hosts, async () => {
          const payments = [...yoomoneyPayments(STORM_PAYMENTS, 100000),
            ...await kassaPayments(kassa, KASSA_PAYMENTS, 100000)];
          const outcomes = await storm(hosts, payments, () => [0, 1, 2]);
          const refused = outcomes.flatMap((o, i) => o.filter(([, status]) => status !== 200)
            .map(([h, status]) => `${payments[i].key} at host ${h}: ${status}`));
          assert.deepEqual(refused, [], 'deliveries not answered 200');

          const stored = await storedCredits(pg, 'storm');
          assert.deepEqual(stored.payments,
            new Map(payments.map(({ key, user, kopecks }) => [key, { user, kopecks }])));
          assertBalancesAddUp(stored);
          await waitFor('a message for every payment', () =>
            stub.sent().length >= payments.length, { timeout: 60000 });
          await settle(500);
          assert.deepEqual(sentMessages(stub), new Map(payments.map((p) => [messageOf(p), 1])));
        });
      });
  });

  describe('the same storm with a host killed in it', () => {
    let stub;
    let hosts;
    after(async () => {
      await stopHosts(hosts);
      await stub?.stop();
    });

    it('loses nothing answered 200, and the others send what the dead host held', async (t) => {
      stub = await startBotApiStub();
      // Slow sends keep messages queued, so that the killed host holds claims when it dies.
      stub.control.sendDelay = 100;
      const uri = await pg.createDatabase('killed');
      hosts = await startHosts(3, temp.dir, hostSettings({ stub, uri }), pg);
      const [victim] = hosts;
      await withLogs(hosts, async () => {
        const payments = yoomoneyPayments(STORM_PAYMENTS, 200000);
        // Every fourth payment goes to the killed host alone: a credit it answered 200 must
        // outlive it.
        const targets = (i) => (i % 4 === 0 ? [0, 0, 0] : [0, 1, 2]);
        let killedAt;
        const outcomes = await storm(hosts, payments, targets, (i) => {
          if (i === STORM_PAYMENTS / 2) {
            victim.child.process.kill('SIGKILL');
            killedAt = Date.now();
          }
        });
        await victim.child.exited;
        const [[held]] = await pg.query('SELECT count(*) FROM outbox WHERE state = \'pending\' ' +
          `AND claimed_by LIKE '%/${victim.child.process.pid}/%'`, 'killed');
        assert.ok(Number(held) > 0, 'the killed host held no message: nothing to take over');

        const unanswered = outcomes.flatMap((o, i) => o.filter(([h, status]) =>
          status !== 200 && (h !== 0 || typeof status === 'number'))
          .map(([h, status]) => `${payments[i].key} at host ${h}: ${status}`));
        assert.deepEqual(unanswered, [], 'deliveries to a live host not answered 200');

        const stored = await storedCredits(pg, 'killed');
        const issued = new Map(payments.map((p) => [p.key, p]));
        const answered = payments.filter((_, i) => outcomes[i].some(([, s]) => s === 200));
        assert.ok(answered.length < payments.length, 'the kill cost no delivery');
        for (const payment of answered) {
          assert.ok(stored.payments.has(payment.key), `${payment.key} was answered 200, lost`);
        }
        for (const [key, credit] of stored.payments) {
          const { user, kopecks } = issued.get(key) ?? {};
          assert.deepEqual(credit, { user, kopecks }, `${key} credited as it was not paid`);
        }
        assertBalancesAddUp(stored);

        const expected = [...stored.payments.values()].map(messageOf);
        await waitFor('a message for every credit', () => {
          const sent = sentMessages(stub);
          return expected.every((message) => sent.has(message));
        }, { timeout: 90000 });
        const tookOver = Date.now() - killedAt;
        await settle(500);
        const sent = sentMessages(stub);
        assert.equal(sent.size, expected.length, 'a message for no credit');
        // Only a message the killed host had sent but not yet marked sent goes twice.
        const again = [...sent.values()].reduce((sum, n) => sum + n - 1, 0);
        assert.ok(again <= Number(held), `${again} messages sent twice, ${held} held`);
        // A message the killed host had sent but not marked stays pending until its hold ends,
        // which can be after the last message it had not sent came out; then another host sends
        // it again and marks it.
        const unmarked = async () => (await pg.query(
          'SELECT count(*) FROM outbox WHERE state <> \'sent\'', 'killed'))[0][0];
        await waitFor('every message to be marked sent', async () =>
          await unmarked() === '0', { timeout: 90000 }).catch(() => {});
        assert.equal(await unmarked(), '0', 'messages left unsent');
        t.diagnostic(`${held} messages held by the killed host, ${again} of them sent by it ` +
          `already; every message sent ${tookOver} ms after the kill`);
      });
    });
  });

  describe('a host whose clock is ten minutes ahead', () => {
    let stub;
    let hosts;
    after(async () => {
      await stopHosts(hosts);
      await stub?.stop();
    });

    it('takes none of the messages another host holds: each is sent once', async (t) => {
      stub = await startBotApiStub();
      // Slow sends keep the first host's claims held while the skewed host claims.
      stub.control.sendDelay = 150;
      const uri = await pg.createDatabase('skewed');
      hosts = await startHosts(2, temp.dir, hostSettings({ stub, uri }), pg,
        [{}, skewedClock('+10m')]);
      await withLogs(hosts, async () => {
        const payments = yoomoneyPayments(600, 500000);
        const outcomes = await storm(hosts, payments, () => [0]);
        assert.deepEqual(outcomes.filter((o) => o[0][1] !== 200), [], 'notifications refused');
        const expected = payments.map(messageOf);
        await waitFor('a message for every credit', () => {
          const sent = sentMessages(stub);
          return expected.every((message) => sent.has(message));
        }, { timeout: 90000 });
        await settle(500);
        const sent = sentMessages(stub);
        const twice = [...sent].filter(([, n]) => n > 1).map(([message, n]) => `${n}x ${message}`);
        assert.deepEqual(twice, [], 'messages sent more than once');
        const [[byFirst], [bySkewed]] = await Promise.all(hosts.map((host) => pg.query(
          'SELECT count(*) FROM outbox WHERE state = \'sent\' ' +
          `AND claimed_by LIKE '%/${host.child.process.pid}/%'`, 'skewed')));
        t.diagnostic(`${expected.length} messages, ${byFirst} sent by the first host, ` +
          `${bySkewed} by the skewed one`);
      });
    });
  });

  describe('one chat\'s presses sent to different hosts at once', () => {
    // Each order in which the three updates may leave, so that every one of them is first.
    const ORDERS = [[0, 1, 2], [0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0]];

    for (const [b, backend] of BACKENDS.entries()) {
      it(`answers them in the order of their update ids, dialogues on ${backend}`, async () => {
        const stub = await startBotApiStub();
        const uri = await pg.createDatabase(`presses_${backend.toLowerCase()}`);
        const hosts = await startHosts(3, temp.dir,
          hostSettings({ stub, uri, dialogue: dialogueOn(backend, uri) }), pg);
        try {
          await withLogs(hosts, async () => {
            // Connections opened beforehand, so that the three posts leave together.
            await Promise.all(hosts.map((host) =>
              fetch(`${host.url}/healthz`).then((r) => r.text())));
            for (const [round, order] of ORDERS.entries()) {
              const chat = 300000 + 100 * b + round;
              const updates = dialogueUpdates(chat, 1000 * round);
              const statuses = await Promise.all(order.map((i) => postJson(
                `${hosts[(round + i) % 3].url}/webhooks/telegram`, updates[i], SECRET_HEADER)));
              assert.deepEqual(statuses.map((s) => s.status), [200, 200, 200]);
              const answers = () => stub.sent().filter((c) => c.params.chat_id === chat)
                .map((c) => c.params.text);
              await waitFor(`three answers in chat ${chat}`, () => answers().length >= 3);
              assert.deepEqual(answers(), DIALOGUE_ANSWERS, `posted in the order ${order}`);
            }
          });
        } finally {
          await stopHosts(hosts);
          await stub.stop();
        }
      });
    }
  });

  describe('each update delivered to every host, in a shuffled order and with delays', () => {
    const ROUNDS = 12;
    for (const [b, backend] of BACKENDS.entries()) {
      it(`answers each once, in the order of its update ids, dialogues on ${backend}`,
        async (t) => {
          const stub = await startBotApiStub();
          const uri = await pg.createDatabase(`reordered_${backend.toLowerCase()}`);
          const hosts = await startHosts(3, temp.dir,
            hostSettings({ stub, uri, dialogue: dialogueOn(backend, uri) }), pg);
          const seed = Date.now() % 100000;
          const random = seeded(seed);
          try {
            await withLogs(hosts, async () => {
              await Promise.all(hosts.map((host) =>
                fetch(`${host.url}/healthz`).then((r) => r.text())));
              const chats = Array.from({ length: ROUNDS }, (_, round) => 310000 + 100 * b + round);
              // A chat a round. Each update goes to each of the three hosts, in a shuffled order
              // of hosts: first to one of them, the chat's three first posts in a shuffled order
              // within a few milliseconds (within the hosts' 50 ms wait for an earlier update),
              // then to the other two after delays of up to 300 ms, as repeats that Telegram or
              // a proxy sends, often once the update has been handled and while the next
              // round's updates arrive.
              const updatesOf = new Map();
              const answers = (chat) => stub.sent().filter((c) => c.params.chat_id === chat)
                .map((c) => c.params.text);
              const statuses = [];
              for (const [round, chat] of chats.entries()) {
                const updates = dialogueUpdates(chat, 5000 + 10 * round);
                updatesOf.set(chat, updates);
                const posts = shuffled(updates, random).flatMap((update, k) =>
                  shuffled(hosts, random).map((host, h) => ({ host, update,
                    delay: h === 0 ? 3 * k : 20 + Math.floor(random() * 280) })));
                statuses.push(...posts.map(async ({ host, update, delay }) => {
                  await sleep(delay);
                  return (await postJson(`${host.url}/webhooks/telegram`, update, SECRET_HEADER))
                    .status;
                }));
                await waitFor(`three answers in chat ${chat}`, () => answers(chat).length >= 3);
              }
              assert.deepEqual((await Promise.all(statuses)).filter((s) => s !== 200), [],
                'posts not answered 200');
              // And once more, long after: a repeat of an update handled before.
              await Promise.all(chats.map((chat) => postJson(
                `${hosts[Math.floor(random() * 3)].url}/webhooks/telegram`,
                updatesOf.get(chat)[Math.floor(random() * 3)], SECRET_HEADER)));
              await settle(1000);  // a repeat handled again would answer meanwhile
              for (const chat of chats) {
                assert.deepEqual(answers(chat), DIALOGUE_ANSWERS, `chat ${chat}, seed ${seed}`);
              }
              const acknowledged = stub.calls.filter((c) => c.method === 'answerCallbackQuery')
                .map((c) => c.params.callback_query_id);
              assert.equal(acknowledged.length, 2 * ROUNDS, `each press answered once, seed ${seed}`);
              assert.equal(new Set(acknowledged).size, 2 * ROUNDS);
              t.diagnostic(`${ROUNDS} chats, ${statuses.length} posts, seed ${seed}`);
            });
          } finally {
            await stopHosts(hosts);
            await stub.stop();
          }
        });
    }
  });

  describe('two hosts polling Telegram', () => {
    const health = async (host) => JSON.parse(await (await fetch(`${host.url}/healthz`)).text());

    // A press of "pay" in `chat`, as getUpdates gives it.
    const press = (updateId, chat) => ({ update_id: updateId, callback_query: {
      id: `cq-${updateId}`, data: 'pay', chat_instance: String(chat),
      from: { id: chat, is_bot: false, first_name: 'Bea' },
      message: { message_id: 1, date: Math.floor(Date.now() / 1000), text: 'Ваш баланс: 0 ₽',
        chat: { id: chat, type: 'private', first_name: 'Bea' } } } });

    for (const backend of BACKENDS) {
      it(`hands the polling on when the poller is killed, dialogues on ${backend}`, async (t) => {
        const stub = await startBotApiStub();
        const db = `polling_${backend.toLowerCase()}`;
        const uri = await pg.createDatabase(db);
        const hosts = await startHosts(2, temp.dir,
          hostSettings({ stub, uri, dialogue: dialogueOn(backend, uri), mode: 'polling' }), pg);
        try {
          await withLogs(hosts, async () => {
            const roles = await waitFor('a poller and a standby', async () => {
              const seen = await Promise.all(hosts.map(health));
              const names = seen.map((h) => h.role).sort();
              return names[0] === 'poller' && names[1] === 'standby' && seen.map((h) => h.role);
            });
            const poller = hosts[roles.indexOf('poller')];
            const standby = hosts[roles.indexOf('standby')];

            // The poller takes the first batch; its calls confirming them then fail, so the
            // batch is still Telegram's to give when it dies, handled.
            const chats = [400001, 400002, 400003, 400004, 400005];
            const first = chats.flatMap((chat, i) => [press(10 + 2 * i, chat),
              press(11 + 2 * i, chat)]);
            stub.control.onDelivered = (ids) => {
              if (ids.includes(first.at(-1).update_id)) {
                stub.control.onDelivered = undefined;
                stub.control.refuse.getUpdates = { error_code: 502, description: 'Bad Gateway' };
              }
            };
            stub.push(...first);
            const answered = (update) => stub.calls.filter((c) =>
              c.method === 'answerCallbackQuery' &&
              c.params.callback_query_id === update.callback_query.id).length;
            await waitFor('the first batch answered', () => first.every((u) => answered(u) === 1));
            await settle(1000);  // its turns end in the store

            poller.child.process.kill('SIGKILL');
            await poller.child.exited;
            const killedAt = Date.now();
            const callsBefore = stub.calls.length;
            delete stub.control.refuse.getUpdates;
            await waitFor('the standby to poll', async () =>
              (await health(standby)).role === 'poller', { timeout: 20000 });
            t.diagnostic(`the standby polls ${Date.now() - killedAt} ms after the kill`);
            await waitFor('the first batch given again', () => stub.calls.slice(callsBefore)
              .some((c) => c.delivered?.includes(first[0].update_id)));

            const second = [...chats, 400006].map((chat, i) => press(30 + i, chat));
            stub.push(...second);
            await waitFor('the second batch answered', () => second.every((u) => answered(u) > 0));
            await settle(500);
            const twice = [...first, ...second].filter((u) => answered(u) !== 1)
              .map((u) => `${u.update_id} answered ${answered(u)} times`);
            assert.deepEqual(twice, [], 'updates not handled exactly once');
            assert.equal(stub.sent().length, first.length + second.length,
              'a menu sent for an update handled before');
            assert.deepEqual(stub.calls.filter((c) => c.conflict), [],
              'two hosts polled at once');
          });
        } finally {
          await stopHosts(hosts.filter((host) => !host.child.exit));
          await stub.stop();
        }
      });
    }
  });
});
