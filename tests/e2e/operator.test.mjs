// End-to-end tests of what an operator sees: a start that stops at once on a refused token or
// webhook, /readyz that follows Telegram, /metrics that counts a scripted run, and the log in
// JSON with the host's credit lines.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { copyFile, readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import TelegramServer from 'telegram-test-api';
import {
  ChatUser, botSettings, freePort, paths, postForm, postJson, run, scrape, startBot, startBotApiStub,
  startTelegram, startYooKassa, tempDir, waitFor, withLog, writeSettings, yoomoneyHash,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_operator';
const YOOKASSA = { shopId: 100500, secret: 'test_e2e-operator-kassa' };
const YOOMONEY_SECRET = 'e2e-operator-wallet-secret';
const SECRETS = { TELEGRAM_BOT_TOKEN: TOKEN, YOOKASSA_SECRET_KEY: YOOKASSA.secret,
  YOOMONEY_SECRET_KEY: YOOMONEY_SECRET };

function yoomoneyNotification(label, withdraw, { secret = YOOMONEY_SECRET } = {}) {
  const fields = {
    notification_type: 'p2p-incoming', operation_id: randomUUID(), amount: withdraw,
    withdraw_amount: withdraw, currency: '643', datetime: '2026-12-24T10:00:00Z',
    sender: '41001000040', codepro: 'false', label: String(label),
  };
  return { ...fields, sha1_hash: yoomoneyHash(fields, secret) };
}

// A payment made straight through the emulator's API, as the dialogue would make it.
async function createPayment(kassa, userId, value) {
  const response = await fetch(`${kassa.apiUrl}/payments`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'Idempotence-Key': randomUUID(),
      Authorization: `Basic ${Buffer.from(`${YOOKASSA.shopId}:${YOOKASSA.secret}`)
        .toString('base64')}`,
    },
    body: JSON.stringify({ amount: { value, currency: 'RUB' }, capture: true,
      confirmation: { type: 'redirect', return_url: 'https://t.me/x' },
      metadata: { user_id: userId } }),
  });
  assert.equal(response.status, 200, await response.clone().text());
  return (await response.json()).id;
}

const readyz = async (bot) => {
  const response = await fetch(`${bot.url}/readyz`);
  return { status: response.status, text: await response.text() };
};

describe('a scripted run, logged in JSON', () => {
  let telegram;
  let kassa;
  let bot;
  let temp;
  const forged = yoomoneyNotification(7, '5000.00', { secret: 'not-the-secret' });

  before(async () => {
    temp = await tempDir('topup-e2e-operator-');
    telegram = await startTelegram();
    kassa = await startYooKassa({ ...YOOKASSA, confirmationBase: 'https://pay.example.test/' });
    const settings = botSettings({ telegramUrl: telegram.url, yookassaUrl: kassa.apiUrl,
      database: `${temp.dir}/accounts.db`, log: 'info', logFormat: 'json' });
    bot = await startBot(await writeSettings(temp.dir, settings), SECRETS);
  });

  after(async () => {
    await bot?.stop();
    await kassa?.stop();
    await telegram?.stop();
    await temp?.remove();
  });

  it('shows at /metrics the counts the run made', () => withLog(bot, async () => {
    const yoomoney = `${bot.url}/webhooks/yoomoney`;
    const first = yoomoneyNotification(7, '100.00');
    for (const [label, amount] of [[7, '100.00'], [8, '200.00'], [9, '300.50']]) {
      const notification = label === 7 ? first : yoomoneyNotification(label, amount);
      assert.equal((await postForm(yoomoney, notification)).status, 200);
    }
    assert.equal((await postForm(yoomoney, first)).status, 200, 'the first one again');
    assert.equal((await postForm(yoomoney, forged)).status, 400);
    // A negative amount is credited as it stands, and counted as money taken.
    assert.equal((await postForm(yoomoney, yoomoneyNotification(10, '-10.00'))).status, 200);

    const yookassa = `${bot.url}/webhooks/yookassa`;
    const paid = await createPayment(kassa, 7, '250.00');
    const notification = await kassa.succeed(paid);
    assert.equal((await postJson(yookassa, notification)).status, 200);
    assert.equal((await postJson(yookassa, notification)).status, 200, 'sent again');
    const pending = await createPayment(kassa, 7, '50.00');
    assert.equal((await postJson(yookassa, { ...notification, object: { id: pending } })).status,
      400);
    const negative = await kassa.succeed(await createPayment(kassa, 10, '-10.00'));
    assert.equal((await postJson(yookassa, negative)).status, 200);

    const user = new ChatUser(telegram, TOKEN, { id: 7, firstName: 'Ann' });
    await user.command('/start');
    await user.say('hello');

    const metrics = await waitFor('the six messages, marked sent, and both updates', async () => {
      const samples = await scrape(bot.metricsUrl);
      // The pending count follows the sent marks, which are written after the sends.
      return samples.get('topup_outbox_sent_total') === 6 &&
        samples.get('topup_outbox_pending') === 0 &&
        samples.get('topup_telegram_updates_total{outcome="handled"}') === 2 && samples;
    }, { timeout: 10000 });
    const answered = (provider, status) =>
      metrics.get(`topup_notifications_total{provider="${provider}",status="${status}"}`);
    const credits = (provider, outcome) =>
      metrics.get(`topup_credits_total{provider="${provider}",outcome="${outcome}"}`);
    assert.equal(answered('yoomoney', 200), 5);
    assert.equal(answered('yoomoney', 400), 1);
    assert.equal(answered('yookassa', 200), 3);
    assert.equal(answered('yookassa', 400), 1);
    assert.equal(credits('yoomoney', 'credited'), 4);
    assert.equal(credits('yoomoney', 'duplicate'), 1);
    assert.equal(credits('yookassa', 'credited'), 2);
    assert.equal(credits('yookassa', 'duplicate'), 1);
    assert.equal(metrics.get('topup_credited_roubles_total{provider="yoomoney"}'), 600.5);
    assert.equal(metrics.get('topup_credited_roubles_total{provider="yookassa"}'), 250);
    assert.equal(metrics.get('topup_debited_roubles_total{provider="yoomoney"}'), 10);
    assert.equal(metrics.get('topup_debited_roubles_total{provider="yookassa"}'), 10);
    assert.equal(metrics.get('topup_notification_seconds_count{provider="yoomoney"}'), 6);
    assert.equal(metrics.get('topup_yookassa_calls_total{method="get_payment",outcome="ok"}'), 4);
    assert.equal(metrics.get('topup_telegram_updates_total{outcome="failed"}'), 0);
    assert.equal(metrics.get('topup_update_handling_seconds_count'), 2);
    assert.equal(metrics.get('topup_outbox_pending'), 0);
    assert.equal(metrics.get('topup_outbox_failed_total'), 0);
    // Every credit commits, and so does every outbox mark.
    assert.ok(metrics.get('topup_store_commit_transactions_sum') >= 6);
    assert.ok(metrics.get('topup_store_commit_seconds_count') >= 1);
    assert.equal(metrics.get('topup_role{role="poller"}'), 1);
    assert.equal(metrics.get('topup_role{role="standby"}'), 0);
    assert.equal(metrics.get('topup_telegram_reachable'), 1);
    const build = [...metrics.keys()].find((name) => name.startsWith('topup_build_info{'));
    assert.match(build, /^topup_build_info\{version="\d+\.\d+\.\d+",commit="([0-9a-f]{12}|unknown)"\}$/);
    assert.ok(metrics.get('process_resident_memory_bytes') > 0);
    assert.ok(metrics.get('process_open_fds') > 0);
    assert.ok(Math.abs(metrics.get('process_start_time_seconds') - Date.now() / 1000) < 600);
  }));

  it('keeps /metrics off the webhooks\' address', () => withLog(bot, async () => {
    assert.equal((await fetch(`${bot.url}/metrics`)).status, 404);
    assert.notEqual(bot.metricsUrl, bot.url);
  }));

  it('counts only the store commits that wrote, none while the bot idles',
    () => withLog(bot, async () => {
      const commits = async () =>
        (await scrape(bot.metricsUrl)).get('topup_store_commit_transactions_count');
      // The sender's marks of the messages sent above are written first.
      await waitFor('the messages to be marked sent', async () =>
        (await scrape(bot.metricsUrl)).get('topup_outbox_pending') === 0, { timeout: 10000 });
      await new Promise((resolve) => { setTimeout(resolve, 1500); });
      const before = await commits();
      // The outbox is claimed every second and /readyz reads the store.
      await new Promise((resolve) => { setTimeout(resolve, 2500); });
      assert.equal((await fetch(`${bot.metricsUrl}/readyz`)).status, 200);
      assert.equal(await commits(), before);
    }));

  it('writes one JSON object a line, with the payment on the host credit lines',
    () => withLog(bot, async () => {
      const lines = bot.log().trimEnd().split('\n').map((line) => JSON.parse(line));
      for (const line of lines) {
        assert.match(line.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/);
        assert.ok(['debug', 'info', 'warning', 'error'].includes(line.level));
        assert.equal(typeof line.message, 'string');
      }
      const credits = lines.filter((line) => line.message.startsWith('Credited '));
      assert.deepEqual(credits.map((line) => [line.provider, line.user_id, line.amount]),
        [['yoomoney', 7, 100], ['yoomoney', 8, 200], ['yoomoney', 9, 300.5],
          ['yoomoney', 10, -10], ['yookassa', 7, 250], ['yookassa', 10, -10]]);
      // Written as the kopecks are: two decimals.
      assert.ok(bot.log().includes('"user_id":9,"amount":300.50}'), 'amount as written');
      const credit = credits[2];
      assert.equal(credit.message, `Credited 300,50 ₽ to user 9 for yoomoney payment ${
        credit.payment_id}`);
      const duplicates = lines.filter((line) => line.message.startsWith('Not credited again: '));
      assert.deepEqual(duplicates.map((line) => [line.provider, line.payment_id]),
        [['yoomoney', credits[0].payment_id], ['yookassa', credits[4].payment_id]]);
      const refused = lines.findIndex((line) => line.level === 'error' &&
        line.message === 'Проверка хэша не пройдена' &&
        line.module === 'handlers.payments.molvane');
      assert.ok(refused >= 0, 'a module line names its module');
      // The host's own line after it: where the forged notification came from, and which it was.
      const host = lines.slice(refused + 1).find((line) => line.message.startsWith('Refused '));
      assert.deepEqual([host?.level, host?.message, host?.module], ['warning', 'Refused a ' +
        `yoomoney notification from 127.0.0.1 (operation_id ${forged.operation_id}): answered 400`,
      undefined]);
    }));
});

describe('readiness', () => {
  it('answers 503 while Telegram is down and 200 once it is back', async () => {
    const temp = await tempDir('topup-e2e-ready-');
    let telegram = await startTelegram();
    const port = new URL(telegram.url).port;
    const metricsUrl = `http://127.0.0.1:${await freePort()}`;
    const settings = botSettings({ telegramUrl: telegram.url, database: `${temp.dir}/a.db`,
      log: 'info', config: { YOOKASSA_ENABLE: false },
      metrics: { listen: metricsUrl.slice('http://'.length) } });
    const bot = await startBot(await writeSettings(temp.dir, settings), SECRETS);
    try {
      await withLog(bot, async () => {
        assert.deepEqual(await readyz(bot), { status: 200, text: 'ready\n' });
        assert.deepEqual(await readyz({ url: metricsUrl }), { status: 200, text: 'ready\n' });
        assert.equal((await fetch(`${bot.url}/healthz`)).status, 200);
        assert.equal((await fetch(`${bot.url}/metrics`)).status, 404, 'metrics have their own');
        assert.ok((await scrape(metricsUrl)).has('topup_outbox_pending'));

        await telegram.stop();
        const down = await waitFor('/readyz to answer 503', async () => {
          const answer = await readyz(bot);
          return answer.status === 503 && answer;
        }, { timeout: 10000 });
        assert.equal(down.text, 'not ready\n', 'the public address names no server');
        const reasons = await readyz({ url: metricsUrl });
        assert.equal(reasons.status, 503);
        assert.match(reasons.text, /^telegram: /);
        assert.match(bot.log(), /warning Not ready \(\/readyz answers 503\): telegram: /);
        assert.equal((await scrape(metricsUrl)).get('topup_telegram_reachable'), 0);
        assert.equal((await fetch(`${bot.url}/healthz`)).status, 200, 'still alive');

        const server = new TelegramServer({ port: Number(port), host: '127.0.0.1' });
        await server.start();
        telegram = { stop: () => server.stop() };
        await waitFor('/readyz to answer 200 again',
          async () => (await readyz(bot)).status === 200, { timeout: 15000 });
        assert.match(bot.log(), /info Ready again/);
      });
    } finally {
      await bot.stop();
      await telegram.stop();
      await temp.remove();
    }
  });
});

describe('a start that fails fast', () => {
  let stub;
  let temp;
  before(async () => {
    temp = await tempDir('topup-e2e-failfast-');
    stub = await startBotApiStub();
  });
  after(async () => {
    await stub?.stop();
    await temp?.remove();
  });

  const runWith = async (telegram) => {
    const file = await writeSettings(temp.dir, botSettings({ telegramUrl: stub.url,
      database: `${temp.dir}/accounts.db`, telegram, log: 'info',
      config: { YOOKASSA_ENABLE: false } }), `${randomUUID()}.toml`);
    return run(paths.bot, ['run', '--config', file],
      { env: { ...SECRETS, TELEGRAM_WEBHOOK_SECRET: 'e2e_Secret' }, timeout: 10000 });
  };

  it('stops with one line when Telegram refuses the token', async () => {
    stub.control.refuseToken = true;
    try {
      const result = await runWith({});
      assert.equal(result.code, 1, result.stderr);
      // The log's lines (a new store made, say) aside, the refusal is one line.
      assert.deepEqual(result.stderr.trimEnd().split('\n').filter((line) => !/^\d{4}-/.test(line)),
        ['topup-bot: Telegram refuses the bot token (401 Unauthorized): set [telegram] token to ' +
          'the token @BotFather gave the bot']);
      assert.ok(!result.stderr.includes(TOKEN));
    } finally {
      stub.control.refuseToken = false;
    }
  });

  it('stops with Telegram\'s words when it refuses the webhook', async () => {
    stub.control.refuse.setWebhook = { error_code: 400,
      description: 'Bad Request: bad webhook: Failed to resolve host' };
    try {
      const result = await runWith({ mode: 'webhook',
        webhook_url: 'https://bot.example.invalid/webhooks/telegram' });
      assert.equal(result.code, 1, result.stderr);
      assert.match(result.stderr, /^topup-bot: Telegram refuses the webhook https:\/\/bot\.example\.invalid\/webhooks\/telegram \(400 Bad Request: bad webhook: Failed to resolve host\): check \[telegram\] webhook_url$/m);
      assert.doesNotMatch(result.stderr, /topup-bot ready/);
    } finally {
      delete stub.control.refuse.setWebhook;
    }
  });
});

describe('polling after webhook mode', () => {
  let stub;
  let temp;
  before(async () => {
    temp = await tempDir('topup-e2e-webhook-left-');
    stub = await startBotApiStub();
  });
  after(async () => {
    await stub?.stop();
    await temp?.remove();
  });

  const webhookCommand = (file, action) => run(paths.bot, ['webhook', '--config', file, action],
    { env: SECRETS });

  it('deletes the webhook left set, then takes the updates that waited', async () => {
    const left = 'https://bot.example.org/webhooks/telegram';
    stub.control.webhook = left;  // as a run in webhook mode leaves it
    stub.push({ update_id: 41, message: { message_id: 1, date: 0, text: '/start',
      chat: { id: 7, type: 'private' }, from: { id: 7, is_bot: false, first_name: 'Ann' } } });
    const file = await writeSettings(temp.dir, botSettings({ telegramUrl: stub.url,
      database: `${temp.dir}/accounts.db`, log: 'info', config: { YOOKASSA_ENABLE: false } }));

    const info = await webhookCommand(file, 'info');
    assert.equal(info.code, 0, info.stderr);
    assert.equal(info.stdout, `webhook: ${left}\nupdates waiting: 1\n`);

    const bot = await startBot(file, SECRETS);
    try {
      await withLog(bot, async () => {
        await waitFor('the answer to the /start that waited',
          () => stub.sent().some((call) => call.params.chat_id === 7), { timeout: 10000 });
        assert.equal(stub.control.webhook, '');
        const first = stub.calls.findIndex((call) => call.method === 'deleteWebhook');
        assert.ok(first >= 0 && first < stub.calls.findIndex((call) => call.method === 'getUpdates'),
          'deleted before the first getUpdates');
        assert.equal(stub.calls.filter((call) => call.method === 'getUpdates' && call.refused)
          .length, 0, 'no getUpdates was refused');
        assert.deepEqual(bot.log().split('\n').filter((line) => /webhook/i.test(line))
          .map((line) => line.replace(/^\S+ /, '')), ['info Asked Telegram to delete the ' +
          "bot's webhook before polling: Webhook was deleted"]);
      });
    } finally {
      await bot.stop();
    }
  });

  it('shows and deletes the webhook for the operator', async () => {
    const file = await writeSettings(temp.dir, botSettings({ telegramUrl: stub.url,
      database: `${temp.dir}/other.db`, config: { YOOKASSA_ENABLE: false } }), 'other.toml');
    stub.control.webhook = 'https://old.example.org/webhooks/telegram';
    const deleted = await webhookCommand(file, 'delete');
    assert.equal(deleted.code, 0, deleted.stderr);
    assert.equal(deleted.stdout, 'Telegram: Webhook was deleted; the updates that waited are ' +
      'kept for polling\n');
    assert.equal(stub.control.webhook, '');
    const info = await webhookCommand(file, 'info');
    assert.match(info.stdout, /^no webhook is set: updates wait for getUpdates \(polling\)\n/);
    const wrong = await webhookCommand(file, 'list');
    assert.equal(wrong.code, 2);
    assert.equal(wrong.stderr.trimEnd().split('\n').length, 1, wrong.stderr);
  });
});

describe('a store an older build wrote', () => {
  const older = fileURLToPath(new URL('../../host/account_store/testdata/accounts-v2.db',
    import.meta.url));
  let stub;
  let temp;
  before(async () => {
    temp = await tempDir('topup-e2e-older-');
    stub = await startBotApiStub();
  });
  after(async () => {
    await stub?.stop();
    await temp?.remove();
  });

  const settingsFor = async (name) => {
    await copyFile(older, `${temp.dir}/${name}.db`);
    return writeSettings(temp.dir, botSettings({ telegramUrl: stub.url,
      database: `${temp.dir}/${name}.db`, log: 'info', config: { YOOKASSA_ENABLE: false } }),
    `${name}.toml`);
  };

  it('is read by no command but migrate and run, which say each step', async () => {
    const file = await settingsFor('commands');
    const bytes = await readFile(`${temp.dir}/commands.db`);
    for (const args of [['account', '42'], ['credit', '--provider', 'yoomoney', '--payment-id',
      'op-9', '--user', '42', '--amount', '1', '--reason', 'support #1']]) {
      const result = await run(paths.bot, [args[0], '--config', file, ...args.slice(1)],
        { env: SECRETS });
      assert.equal(result.code, 1, args[0]);
      assert.match(result.stderr, /account store: cannot open database '.*commands\.db': its schema version 2 is older than this build's \(\d+\): upgrade it with `topup-bot migrate`/);
      assert.ok(bytes.equals(await readFile(`${temp.dir}/commands.db`)), `${args[0]} changed it`);
    }
    const migrated = await run(paths.bot, ['migrate', '--config', file]);
    assert.equal(migrated.code, 0, migrated.stderr);
    assert.match(migrated.stdout, /^account store: schema upgraded from version 2 to 3\naccount store: schema upgraded from version 3 to 4\naccount store: schema upgraded from version 4 to 5\n/);
    const account = await run(paths.bot, ['account', '--config', file, '42']);
    assert.equal(JSON.parse(account.stdout).balance, 150.01);
    const again = await run(paths.bot, ['migrate', '--config', file]);
    assert.equal(again.stdout, 'account store: its schema is this build\'s already; nothing to ' +
      'upgrade\n');

    const bot = await startBot(await settingsFor('run'), SECRETS);
    try {
      await withLog(bot, async () => {
        const steps = bot.log().split('\n').filter((line) => /account store/.test(line))
          .map((line) => line.replace(/^\S+ /, ''));
        assert.deepEqual(steps, ["info Upgraded the account store's schema from version 2 to 3",
          "info Upgraded the account store's schema from version 3 to 4",
          "info Upgraded the account store's schema from version 4 to 5"]);
        assert.equal((await bot.account(42)).balance, 150.01);
      });
    } finally {
      await bot.stop();
    }
  });
});
