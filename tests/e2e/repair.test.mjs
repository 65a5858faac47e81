// End-to-end tests of the operator's repairs and checks on the real binary: reconciling YooKassa
// payments whose notification never came (by hand and in the background), crediting by hand, the
// source check of YooKassa notifications, and what `run` warns about.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import {
  botSettings, paths, postForm, postJson, run, settle, startBot, startBotApiStub, startYooKassa,
  tempDir, waitFor, withLog, writeSettings, yoomoneyHash,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_operator';
const YOOKASSA = { shopId: 100500, secret: 'live_e2e-operator-kassa-secret' };
const YOOMONEY_SECRET = 'e2e-operator-wallet-secret';
const SECRETS = { TELEGRAM_BOT_TOKEN: TOKEN, YOOKASSA_SECRET_KEY: YOOKASSA.secret,
  YOOMONEY_SECRET_KEY: YOOMONEY_SECRET };
// The address ranges YooKassa's own SDKs check its notifications against.
const YOOKASSA_SOURCES = ['185.71.76.0/27', '185.71.77.0/27', '77.75.153.0/25',
  '77.75.154.128/25', '77.75.156.11', '77.75.156.35', '2a02:5180::/32'];
const TODAY = new Date().toISOString().slice(0, 10);

// A succeeded, paid payment of `user` as the API holds it.
function paid(id, user, value) {
  return { id, status: 'succeeded', paid: true, amount: { value, currency: 'RUB' },
    metadata: { user_id: String(user) }, test: false };
}

function notification(id) {
  return { type: 'notification', event: 'payment.succeeded', object: { id } };
}

async function account(configFile, tgId) {
  const result = await run(paths.bot, ['account', '--config', configFile, String(tgId)]);
  return result.code === 0 ? JSON.parse(result.stdout) : null;
}

async function topup(configFile, args, env = SECRETS) {
  return run(paths.bot, [...args, '--config', configFile], { env });
}

// The messages the Bot API stub took, as "chat: text".
const sentTo = (stub) => stub.sent().map((call) => `${call.params.chat_id}: ${call.params.text}`);

describe('topup-bot reconcile yookassa beside the running bot', () => {
  let temp;
  let kassa;
  let stub;
  let bot;
  const ids = Array.from({ length: 5 }, () => randomUUID());
  const users = [8101, 8102, 8103, 8104, 8105];

  before(async () => {
    temp = await tempDir('topup-e2e-reconcile-');
    kassa = await startYooKassa({ ...YOOKASSA, confirmationBase: 'https://pay.example.test/' });
    stub = await startBotApiStub();
    for (let i = 0; i < 5; ++i) await kassa.add(paid(ids[i], users[i], `${100 * (i + 1)}.00`));
    await kassa.add({ ...paid(randomUUID(), 8106, '1.00'), status: 'pending', paid: false });
    const settings = botSettings({ telegramUrl: stub.url, yookassaUrl: kassa.apiUrl,
      database: `${temp.dir}/accounts.db`, config: { YOOMONEY_ENABLE: false }, log: 'info' });
    bot = await startBot(await writeSettings(temp.dir, settings), SECRETS);
  });
  after(async () => {
    await bot?.stop();
    await stub?.stop();
    await kassa?.stop();
    await temp?.remove();
  });

  it('lists the three never notified, credits them once with --apply, then nothing more',
    () => withLog(bot, async () => {
      for (const id of ids.slice(0, 2)) {
        assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, notification(id))).status, 200);
      }
      await waitFor('the two notified users\' messages', () => stub.sent().length === 2);
      const reconcile = ['reconcile', 'yookassa', '--since', TODAY];

      const listed = await topup(bot.configFile, reconcile);
      assert.equal(listed.code, 0, listed.stderr);
      for (const [i, id] of ids.entries()) {
        assert.equal(listed.stdout.includes(id), i >= 2, `${id} listed\n${listed.stdout}`);
      }
      assert.match(listed.stdout, /^5 succeeded payments since \S+, 3 not in the store; run again with --apply/m);
      assert.equal(await account(bot.configFile, users[2]), null, 'a listing changes nothing');

      const applied = await topup(bot.configFile, [...reconcile, '--apply']);
      assert.equal(applied.code, 0, applied.stderr);
      assert.match(applied.stdout, /3 not in the store, 3 credited now/);
      assert.match(applied.stderr, /info Reconciliation credited YooKassa payment/);
      for (let i = 2; i < 5; ++i) {
        const a = await account(bot.configFile, users[i]);
        assert.equal(a?.balance, 100 * (i + 1), `user ${users[i]}`);
      }
      // The running bot sends the queued messages.
      await waitFor('the reconciled users\' messages', () => stub.sent().length === 5);
      assert.deepEqual(sentTo(stub).slice(2).sort(),
        ['8103: Баланс пополнен на 300 ₽.', '8104: Баланс пополнен на 400 ₽.',
          '8105: Баланс пополнен на 500 ₽.']);

      const again = await topup(bot.configFile, [...reconcile, '--apply']);
      assert.equal(again.code, 0, again.stderr);
      assert.match(again.stdout, /0 not in the store, 0 credited now/);

      // The notifications that come late are answered 200 and credit nothing more.
      for (const id of ids.slice(2)) {
        assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, notification(id))).status, 200);
      }
      await settle();
      for (let i = 0; i < 5; ++i) {
        const a = await account(bot.configFile, users[i]);
        assert.equal(a.balance, 100 * (i + 1), `user ${users[i]}`);
        assert.equal(a.payments.length, 1, `user ${users[i]}`);
      }
      assert.equal(stub.sent().length, 5);
    }));

  it('refuses what it cannot reconcile, saying why', () => withLog(bot, async () => {
    for (const [args, says] of [
      [['reconcile', 'yoomoney', '--since', TODAY],
        /knows no payments API of yoomoney; it asks these providers: yookassa/],
      [['reconcile', 'yookassa', '--since', 'yesterday'], /--since must be a date/],
      [['reconcile', 'yookassa'], /--since is required/],
    ]) {
      const result = await topup(bot.configFile, args);
      assert.equal(result.code, 2, args.join(' '));
      assert.deepEqual(result.stderr.trimEnd().split('\n').length, 1, result.stderr);
      assert.match(result.stderr, says, args.join(' '));
    }
  }));
});

describe('[yookassa] reconcile_every', () => {
  let temp;
  let kassa;
  let stub;
  let bot;

  before(async () => {
    temp = await tempDir('topup-e2e-background-');
    kassa = await startYooKassa({ ...YOOKASSA, confirmationBase: 'https://pay.example.test/' });
    stub = await startBotApiStub();
  });
  after(async () => {
    await bot?.stop();
    await stub?.stop();
    await kassa?.stop();
    await temp?.remove();
  });

  it('credits on its schedule what no notification credited, once', async () => {
    const ids = Array.from({ length: 5 }, () => randomUUID());
    const users = [8201, 8202, 8203, 8204, 8205];
    for (let i = 0; i < 5; ++i) await kassa.add(paid(ids[i], users[i], `${10 * (i + 1)}.00`));
    // Older than the last day and one interval: the operator's reconcile --since finds such a one.
    await kassa.add({ ...paid(randomUUID(), 8206, '60.00'), created_at: '2026-01-01T00:00:00.000Z' });
    const settings = (yookassa) => botSettings({ telegramUrl: stub.url,
      yookassaUrl: kassa.apiUrl, database: `${temp.dir}/accounts.db`,
      config: { YOOMONEY_ENABLE: false }, yookassa, log: 'info' });

    // Two are credited by their notifications while the pass is off.
    const file = await writeSettings(temp.dir, settings({}), 'off.toml');
    const notified = await startBot(file, SECRETS);
    await withLog(notified, async () => {
      for (const id of ids.slice(0, 2)) {
        assert.equal((await postJson(`${notified.url}/webhooks/yookassa`, notification(id))).status,
          200);
      }
    });
    await notified.stop();

    bot = await startBot(await writeSettings(temp.dir, settings({ reconcile_every: '1s' })),
      SECRETS);
    await withLog(bot, async () => {
      await waitFor('the three missing ones', async () =>
        (await account(file, users[4]))?.balance === 50, { timeout: 10000 });
      const late = randomUUID();
      await kassa.add(paid(late, 8207, '70.00'));
      await waitFor('a payment made while the bot runs', async () =>
        (await account(file, 8207))?.balance === 70, { timeout: 10000 });
      await waitFor('every message', () => stub.sent().length === 6, { timeout: 10000 });
      await settle(2500);  // two passes more
      for (const [user, amount] of [...users.map((u, i) => [u, 10 * (i + 1)]), [8207, 70]]) {
        const a = await account(file, user);
        assert.equal(a.balance, amount, `user ${user}`);
        assert.equal(a.payments.length, 1, `user ${user}`);
      }
      assert.equal(await account(file, 8206), null, 'outside the window');
      assert.equal(stub.sent().length, 6, sentTo(stub).join('\n'));
      assert.equal((bot.log().match(/info Reconciliation credited YooKassa payment/g) ?? []).length,
        4);
      assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, notification(late))).status, 200);
      assert.equal((await account(file, 8207)).balance, 70);
    });
  });
});

describe('topup-bot credit', () => {
  let temp;
  let stub;
  let bot;

  before(async () => {
    temp = await tempDir('topup-e2e-credit-');
    stub = await startBotApiStub();
    const settings = botSettings({ telegramUrl: stub.url, database: `${temp.dir}/accounts.db`,
      config: { YOOKASSA_ENABLE: false }, log: 'info' });
    bot = await startBot(await writeSettings(temp.dir, settings), SECRETS);
  });
  after(async () => {
    await bot?.stop();
    await stub?.stop();
    await temp?.remove();
  });

  it('credits a transfer held as unaccepted once, however its notification comes later',
    () => withLog(bot, async () => {
      const operation = '904035776918098777';
      const reason = 'support #41: transfer accepted with its protection code';
      // The amount a YooMoney notification credits: its withdraw_amount, what the payer sent.
      const credit = ['credit', '--provider', 'yoomoney', '--payment-id', operation,
        '--user', '8301', '--amount', '100.00', '--reason', reason];
      const result = await topup(bot.configFile, credit);
      assert.equal(result.code, 0, result.stderr);
      assert.match(result.stdout, /^credited yoomoney payment 904035776918098777 of user 8301, 100 ₽;/);
      assert.ok(result.stderr.includes(`info Credited by hand: yoomoney payment ${operation} ` +
        `of user 8301, 100 ₽. Reason: ${reason}`), result.stderr);
      await waitFor('the user\'s message', () => stub.sent().length === 1);
      assert.deepEqual(sentTo(stub), ['8301: Баланс пополнен на 100 ₽.']);

      const fields = { notification_type: 'p2p-incoming', operation_id: operation, amount: '97.00',
        withdraw_amount: '100.00', currency: '643', datetime: '2026-12-24T10:00:00Z',
        sender: '41001000040', codepro: 'false', unaccepted: 'false', label: '8301' };
      const form = { ...fields, sha1_hash: yoomoneyHash(fields, YOOMONEY_SECRET) };
      assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, form)).status, 200);
      const again = await topup(bot.configFile, credit);
      assert.equal(again.code, 0, again.stderr);
      assert.match(again.stdout, /was credited before: nothing changed/);
      await settle();

      const a = await account(bot.configFile, 8301);
      assert.equal(a.balance, 100);
      assert.deepEqual(a.payments.map((p) => [p.provider, p.provider_payment_id, p.reason]),
        [['yoomoney', operation, reason]]);
      assert.equal(stub.sent().length, 1);
    }));

  it('refuses a credit it cannot make as asked, saying why', () => withLog(bot, async () => {
    const base = { provider: 'yoomoney', 'payment-id': 'op-1', user: '8302', amount: '10',
      reason: 'support #42' };
    for (const [change, says] of [
      [{ provider: 'yoomony' }, /no loaded module offers a provider named 'yoomony' \(the loaded ones: yookassa, yoomoney\)/],
      [{ amount: '10.001' }, /--amount must be roubles with at most two digits of kopecks/],
      [{ amount: '10,50' }, /--amount must be roubles/],
      [{ amount: '0' }, /--amount must be more than 0/],
      [{ user: '-5' }, /--user must be the user's Telegram id/],
      [{ reason: '  ' }, /--reason must say/],
      [{ 'payment-id': '' }, /--payment-id must be/],
    ]) {
      const args = Object.entries({ ...base, ...change }).flatMap(([k, v]) => [`--${k}`, v]);
      const result = await topup(bot.configFile, ['credit', ...args]);
      assert.equal(result.code, 2, JSON.stringify(change));
      assert.equal(result.stderr.trimEnd().split('\n').length, 1, result.stderr);
      assert.match(result.stderr, says, JSON.stringify(change));
    }
    // Credited before with another amount: a conflict, and nothing changes.
    const first = await topup(bot.configFile, ['credit', '--provider', 'yoomoney', '--payment-id',
      'op-2', '--user', '8303', '--amount', '10', '--reason', 'support #43']);
    assert.equal(first.code, 0, first.stderr);
    const conflict = await topup(bot.configFile, ['credit', '--provider', 'yoomoney',
      '--payment-id', 'op-2', '--user', '8303', '--amount', '11', '--reason', 'support #43']);
    assert.equal(conflict.code, 1);
    assert.match(conflict.stderr, /payment yoomoney op-2 was credited before to user 8303 with 10 ₽/);
    assert.equal((await account(bot.configFile, 8303)).balance, 10);
    assert.equal(await account(bot.configFile, 8302), null);
  }));
});

describe('[yookassa] allowed_sources', () => {
  let temp;
  let kassa;
  let stub;
  const bots = [];

  before(async () => {
    temp = await tempDir('topup-e2e-sources-');
    kassa = await startYooKassa({ ...YOOKASSA, confirmationBase: 'https://pay.example.test/' });
    stub = await startBotApiStub();
  });
  after(async () => {
    for (const bot of bots) await bot.stop();
    await stub?.stop();
    await kassa?.stop();
    await temp?.remove();
  });

  async function startWith(name, http, secret = YOOKASSA.secret) {
    const settings = botSettings({ telegramUrl: stub.url, yookassaUrl: kassa.apiUrl,
      database: `${temp.dir}/${name}.db`, config: { YOOMONEY_ENABLE: false }, http,
      yookassa: { allowed_sources: YOOKASSA_SOURCES }, log: 'info' });
    const bot = await startBot(await writeSettings(temp.dir, settings, `${name}.toml`),
      { ...SECRETS, YOOKASSA_SECRET_KEY: secret });
    bots.push(bot);
    return bot;
  }

  it('answers a notification from elsewhere 403 without asking the API', async () => {
    const bot = await startWith('direct', {}, 'test_e2e-key');
    await withLog(bot, async () => {
      const id = randomUUID();
      await kassa.add(paid(id, 8401, '100.00'));
      // Forwarded by nobody it trusts: the header is the client's own and changes nothing.
      const response = await postJson(`${bot.url}/webhooks/yookassa`, notification(id),
        { 'X-Forwarded-For': '185.71.76.10' });
      assert.equal(response.status, 403);
      assert.deepEqual(await kassa.lookups(), []);
      assert.equal(await account(bot.configFile, 8401), null);
      assert.match(bot.log(), /warning Refused a request to \/webhooks\/yookassa from 127\.0\.0\.1: not in \[yookassa\] allowed_sources/);
      // On loopback with no proxy trusted, every notification would be refused: run says so.
      assert.match(bot.log(), /warning allowed_sources is set and the bot listens on 127\.0\.0\.1:0/);
      // A test key at a production start is worth a word.
      assert.match(bot.log(), /warning The YooKassa secret key is a test key/);
    });
  });

  it('believes the address a trusted proxy forwarded, read from the right', async () => {
    const bot = await startWith('proxied', { trusted_proxies: ['127.0.0.1'] });
    await withLog(bot, async () => {
      const id = randomUUID();
      await kassa.add(paid(id, 8402, '100.00'));
      const post = (forwarded) => postJson(`${bot.url}/webhooks/yookassa`, notification(id),
        forwarded === undefined ? {} : { 'X-Forwarded-For': forwarded });
      for (const forwarded of [undefined, '203.0.113.5', '185.71.76.10, 203.0.113.5', 'unknown']) {
        assert.equal((await post(forwarded)).status, 403, `forwarded for ${forwarded}`);
      }
      assert.deepEqual(await kassa.lookups(), []);
      assert.equal((await post('203.0.113.5, 185.71.76.10')).status, 200);
      assert.deepEqual(await kassa.lookups(), [id]);
      assert.equal((await account(bot.configFile, 8402)).balance, 100);
      assert.doesNotMatch(bot.log(), /allowed_sources is set and the bot listens/);
      assert.doesNotMatch(bot.log(), /test key/, 'a live key');
    });
  });

  it('refuses to start when allowed_sources names no loaded provider', async () => {
    const settings = botSettings({ telegramUrl: stub.url, database: `${temp.dir}/typo.db`,
      config: { YOOKASSA_ENABLE: false, YOOMONEY_ENABLE: false } })
      + '\n[yookasa]\nallowed_sources = ["185.71.76.0/27"]\n';
    const file = await writeSettings(temp.dir, settings, 'typo.toml');
    const result = await run(paths.bot, ['run', '--config', file], { env: SECRETS });
    assert.equal(result.code, 1);
    assert.match(result.stderr, /\[yookasa\] allowed_sources is set, but no loaded module offers a provider named yookasa/);
  });
});
