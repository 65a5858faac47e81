// End-to-end tests of what must survive: credits and the users' messages across kill -9, messages
// through a Telegram outage, the outbox's pace, and a dialogue across a restart.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import {
  ChatUser, botSettings, paths, postForm, run, startBot, startBotApiStub, startTelegram,
  tempDir, waitFor, withLog, writeSettings, yoomoneyHash,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_durable';
const SECRET = 'e2e-durable-wallet-secret';
const ENV = { TELEGRAM_BOT_TOKEN: TOKEN, YOOMONEY_SECRET_KEY: SECRET,
  YOOKASSA_SECRET_KEY: 'test_e2e-durable-kassa-secret' };
const ONLY_YOOMONEY = { YOOKASSA_ENABLE: false };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function notification(label, operationId = randomUUID()) {
  const fields = {
    notification_type: 'p2p-incoming', operation_id: operationId, amount: '97.00',
    withdraw_amount: '100.00', currency: '643', datetime: '2026-12-24T10:00:00Z',
    sender: '41001000040', codepro: 'false', label: String(label),
  };
  return { ...fields, sha1_hash: yoomoneyHash(fields, SECRET) };
}

async function account(bot, tgId) {
  const result = await run(paths.bot, ['account', '--config', bot.configFile, String(tgId)]);
  return result.code === 0 ? JSON.parse(result.stdout) : null;
}

// The messages the stub took, counted by chat.
function messagesByChat(stub) {
  const counts = new Map();
  for (const call of stub.sent()) {
    counts.set(call.params.chat_id, (counts.get(call.params.chat_id) ?? 0) + 1);
  }
  return counts;
}

describe('credits and messages across kill -9', () => {
  let stub;
  let temp;
  let bot;
  before(async () => {
    temp = await tempDir('topup-e2e-kill-');
    stub = await startBotApiStub();
  });
  after(async () => {
    await bot?.stop();
    await stub?.stop();
    await temp?.remove();
  });

  it('credits every notification answered 200 once, and tells every user', async () => {
    const settings = botSettings({
      telegramUrl: stub.url, database: `${temp.dir}/accounts.db`, config: ONLY_YOOMONEY,
      outbox: { global_per_second: 0, chat_per_second: 0 }, log: 'info',
    });
    const file = await writeSettings(temp.dir, settings);
    const users = Array.from({ length: 12 }, (_, i) => 7001 + i);
    const accepted = new Map();  // operation id -> label, answered 200 before a kill
    let next = 0;
    for (let round = 0; round < 3; ++round) {
      bot = await startBot(file, ENV);
      let storming = true;
      const hook = `${bot.url}/webhooks/yoomoney`;
      const workers = Array.from({ length: 8 }, async () => {
        while (storming) {
          const label = users[next++ % users.length];
          const form = notification(label);
          try {
            if ((await postForm(hook, form)).status === 200) accepted.set(form.operation_id, label);
          } catch {
            // the bot was killed mid-request: that notification counts as not answered
          }
        }
      });
      await sleep(400 + Math.random() * 1200);
      bot.child.process.kill('SIGKILL');
      storming = false;
      await Promise.allSettled(workers);
      await bot.child.exited;
    }
    assert.ok(accepted.size > 100, `only ${accepted.size} notifications were answered 200`);

    bot = await startBot(file, ENV);  // the last start: what is queued is sent now
    await withLog(bot, async () => {
      let credits = 0;
      const credited = new Map();
      for (const user of users) {
        const a = await account(bot, user);
        const ids = new Set((a?.payments ?? []).map((p) => p.provider_payment_id));
        assert.equal(ids.size, a?.payments.length ?? 0, `user ${user} has a payment twice`);
        assert.equal(a?.balance ?? 0, 100 * ids.size, `user ${user}'s balance is off`);
        credited.set(user, ids.size);
        credits += ids.size;
        for (const [operation, label] of accepted) {
          if (label === user) assert.ok(ids.has(operation), `${operation} was answered 200, lost`);
        }
      }
      // Every credited payment's user is told at least once; a message sent twice was in flight
      // at a kill: being sent (32 at most) or sent and not yet marked, since marks are written in
      // batches (256 at most), at each of the three kills.
      await waitFor('every message', () => {
        const counts = messagesByChat(stub);
        return users.every((user) => (counts.get(user) ?? 0) >= credited.get(user));
      }, { timeout: 20000 });
      const sent = stub.sent().length;
      assert.ok(sent <= credits + 3 * (32 + 256), `${sent} messages for ${credits} credits`);
    });
  });
});

describe('the outbox through a Telegram outage, and its pace', () => {
  let stub;
  let temp;
  before(async () => {
    temp = await tempDir('topup-e2e-outbox-');
    stub = await startBotApiStub();
  });
  after(async () => {
    await stub?.stop();
    await temp?.remove();
  });

  it('sends every message once Telegram is back after a minute of 502s', async () => {
    const settings = botSettings({
      telegramUrl: stub.url, database: `${temp.dir}/outage.db`, config: ONLY_YOOMONEY,
      outbox: { global_per_second: 0, chat_per_second: 0 },
    });
    const bot = await startBot(await writeSettings(temp.dir, settings, 'outage.toml'), ENV);
    try {
      await withLog(bot, async () => {
        stub.control.down = true;
        const hook = `${bot.url}/webhooks/yoomoney`;
        const started = Date.now();
        let posted = 0;
        while (Date.now() - started < 60000) {
          const { status } = await postForm(hook, notification(8001 + (posted % 5)));
          assert.equal(status, 200, 'a webhook during the outage was not answered 200');
          ++posted;
          await sleep(3000);
        }
        assert.ok(stub.calls.some((c) => c.refused), 'the outage was never met');
        assert.match(bot.log(), /Messages to users paused for/);
        stub.control.down = false;
        await waitFor('every message after the outage', () => stub.sent().length === posted,
          { timeout: 90000 });
      });
    } finally {
      await bot.stop();
    }
  });

  it('keeps the global and the per-chat rate', async () => {
    const settings = botSettings({
      telegramUrl: stub.url, database: `${temp.dir}/pace.db`, config: ONLY_YOOMONEY,
      outbox: { global_per_second: 10, chat_per_second: 2 },
    });
    const bot = await startBot(await writeSettings(temp.dir, settings, 'pace.toml'), ENV);
    try {
      await withLog(bot, async () => {
        const before = stub.sent().length;
        const hook = `${bot.url}/webhooks/yoomoney`;
        const burst = [...Array(6).fill(9000), ...Array.from({ length: 10 }, (_, i) => 9001 + i)];
        await Promise.all(burst.map((label) => postForm(hook, notification(label))));
        await waitFor('the burst', () => stub.sent().length - before === burst.length,
          { timeout: 15000 });
        const sent = stub.sent().slice(before);
        // Arrival times check the schedule: a send never starts before its slot, so the
        // messages span at least their slots (but for the loopback's jitter), and no two arrive
        // much closer than one slot.
        const gaps = (calls) => calls.slice(1).map((c, i) => c.at - calls[i].at);
        const span = (calls) => calls[calls.length - 1].at - calls[0].at;
        const oneChat = sent.filter((c) => c.params.chat_id === 9000);
        assert.ok(span(oneChat) >= 5 * 500 - 30, `one chat: ${gaps(oneChat)}`);
        assert.ok(span(sent) >= 15 * 100 - 30, `all: ${gaps(sent)}`);
        assert.ok(Math.min(...gaps(oneChat)) >= 250, `one chat: ${gaps(oneChat)}`);
        assert.ok(Math.min(...gaps(sent)) >= 50, `all: ${gaps(sent)}`);
      });
    } finally {
      await bot.stop();
    }
  });
});

describe('a dialogue across a restart', () => {
  let telegram;
  let temp;
  before(async () => {
    temp = await tempDir('topup-e2e-restart-');
    telegram = await startTelegram();
  });
  after(async () => {
    await telegram?.stop();
    await temp?.remove();
  });

  it('answers the amount a user types after the bot restarted', async () => {
    const settings = botSettings({
      telegramUrl: telegram.url, database: `${temp.dir}/accounts.db`, config: ONLY_YOOMONEY,
    });
    const file = await writeSettings(temp.dir, settings);
    const user = new ChatUser(telegram, TOKEN, { id: 4242, firstName: 'Bea' });
    let bot = await startBot(file, ENV);
    await withLog(bot, async () => {
      await user.command('/start');
      await user.press('pay', await user.next());
      await user.press('pay_yoomoney', await user.next());
      await user.press('enter_custom_amount_yoomoney', await user.next());
      assert.equal((await user.next()).text, 'Пожалуйста, введите сумму пополнения.');
    });
    assert.deepEqual(await bot.stop(), { code: 0, signal: null });

    bot = await startBot(file, ENV);
    try {
      await withLog(bot, async () => {
        await user.say('500');
        assert.equal((await user.next(10000)).text, 'Вы выбрали пополнение на 500 рублей.');
      });
    } finally {
      await bot.stop();
    }
  });
});

describe('a restore after kill -9', () => {
  let stub;
  let temp;
  let bot;
  before(async () => {
    temp = await tempDir('topup-e2e-restore-');
    stub = await startBotApiStub();
  });
  after(async () => {
    await bot?.stop();
    await stub?.stop();
    await temp?.remove();
  });

  const topup = (file, ...args) => run(paths.bot, [args[0], '--config', file, ...args.slice(1)]);
  const balance = async (file, tgId) => {
    const result = await topup(file, 'account', String(tgId));
    return result.code === 0 ? JSON.parse(result.stdout).balance : null;
  };

  it('puts the copy in place, and the log the killed bot left never comes back', async () => {
    const database = `${temp.dir}/accounts.db`;
    const file = await writeSettings(temp.dir, botSettings({ telegramUrl: stub.url, database,
      config: ONLY_YOOMONEY, log: 'info' }));
    const before = notification(9001);
    const after = notification(9002);
    bot = await startBot(file, ENV);
    const hook = `${bot.url}/webhooks/yoomoney`;
    assert.equal((await postForm(hook, before)).status, 200);
    const copied = await topup(file, 'backup', `${temp.dir}/copy.db`);
    assert.equal(copied.code, 0, copied.stderr);
    assert.equal((await postForm(hook, after)).status, 200);

    const refused = await topup(file, 'restore', `${temp.dir}/copy.db`);
    assert.equal(refused.code, 1, refused.stdout);
    assert.match(refused.stderr, /cannot restore '.*accounts\.db' from '.*copy\.db': another process uses it/);

    bot.child.process.kill('SIGKILL');
    await bot.child.exited;
    bot = undefined;
    assert.ok(existsSync(`${database}-wal`), 'the killed bot left its write-ahead log');

    const restored = await topup(file, 'restore', `${temp.dir}/copy.db`);
    assert.equal(restored.code, 0, restored.stderr);
    const kept = [...restored.stdout.matchAll(/^kept what it replaced: (.*)$/gm)].map((m) => m[1]);
    assert.equal(kept.length, 3, restored.stdout);
    assert.match(restored.stdout, /restored from .*copy\.db: schema version \d+, 1 accounts, 1 payments/);
    assert.equal(await balance(file, 9001), 100);
    assert.equal(await balance(file, 9002), null, 'the credit after the copy is not replayed');

    // What it replaced still opens, its log with it: the later credit is there.
    const aside = await writeSettings(temp.dir, botSettings({ telegramUrl: stub.url,
      database: kept[0], config: ONLY_YOOMONEY }), 'aside.toml');
    assert.equal(await balance(aside, 9002), 100);

    bot = await startBot(file, ENV);
    await withLog(bot, async () => {
      assert.equal(await balance(file, 9002), null);
      // The provider's notification, sent again, credits it anew.
      assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, after)).status, 200);
      assert.equal(await balance(file, 9002), 100);
      assert.equal(await balance(file, 9001), 100);
    });
  });
});
