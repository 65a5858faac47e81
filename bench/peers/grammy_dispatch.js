'use strict';
// Benchmark peer: the same two button presses as bench/dispatch_bench.cpp, on grammY, fed with
// bot.handleUpdate. Every Bot API call is answered by an API transformer with a made-up ok
// result (nothing leaves the process); the account check reads SQLite through better-sqlite3 on
// a temporary file with the bot's schema, WAL and synchronous=FULL; dialogue state and data live
// in grammY's session (its in-memory storage, keyed by chat).
//
//   node grammy_dispatch.js [--seconds 2] [--repetitions 3]   -> one JSON line of rates
//   node --expose-gc grammy_dispatch.js --memory 100000        -> one JSON line of memory

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const Database = require('better-sqlite3');
const { Bot, InlineKeyboard, session } = require('grammy');

const { values: args } = parseArgs({
  options: {
    seconds: { type: 'string', default: '2' },
    repetitions: { type: 'string', default: '3' },
    memory: { type: 'string' },
  },
});

const CHATS = 1000;
const FIRST_CHAT = 5_000_000_000;
const BATCH = 256;
const OPTIONS = [['100 ₽', '100'], ['300 ₽', '300'], ['500 ₽', '500'], ['1000 ₽', '1000']];
const STATES = {
  choosing: 'ReplenishBalanceState:choosing_amount_yoomoney',
  waiting: 'ReplenishBalanceState:waiting_for_payment_confirmation_yoomoney',
};

// The bot's store: the same tables and settings as topup-bot's SQLite store.
function openStore() {
  const file = path.join(os.tmpdir(), `topup-bench-grammy-${process.pid}.db`);
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  db.pragma('busy_timeout = 5000');
  if (db.pragma('synchronous', { simple: true }) !== 2) {
    throw new Error('the database did not take synchronous=FULL');
  }
  db.exec(`
    CREATE TABLE IF NOT EXISTS accounts (
      tg_id INTEGER PRIMARY KEY, balance INTEGER NOT NULL DEFAULT 0,
      trial INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))) STRICT;
    CREATE TABLE IF NOT EXISTS keys (
      id INTEGER PRIMARY KEY, tg_id INTEGER NOT NULL,
      created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))) STRICT;
    CREATE INDEX IF NOT EXISTS keys_by_tg_id ON keys (tg_id);`);
  const remove = () => {
    db.close();
    for (const suffix of ['', '-wal', '-shm']) fs.rmSync(file + suffix, { force: true });
  };
  return {
    countKeys: db.prepare('SELECT count(*) AS n FROM keys WHERE tg_id = ?').pluck(),
    findAccount: db.prepare('SELECT balance, trial FROM accounts WHERE tg_id = ?'),
    insertAccount: db.prepare(
      'INSERT INTO accounts (tg_id, balance, trial) VALUES (?, ?, ?) ' +
      'ON CONFLICT (tg_id) DO NOTHING'),
    remove,
  };
}

function makeBot(store, sent) {
  const bot = new Bot('1:bench', {
    botInfo: {
      id: 1, is_bot: true, first_name: 'Bench', username: 'bench_bot', can_join_groups: false,
      can_read_all_group_messages: false, supports_inline_queries: false,
    },
  });
  // Every call is answered here, as Telegram would answer it.
  bot.api.config.use(async (_prev, method, payload) => {
    sent[method] = (sent[method] ?? 0) + 1;
    if (method === 'sendMessage') {
      return {
        ok: true,
        result: { message_id: 1, date: 0, chat: { id: payload.chat_id, type: 'private' },
          text: payload.text },
      };
    }
    return { ok: true, result: true };
  });
  bot.use(session({ initial: () => ({ state: null, data: {} }) }));

  // The host's own handlers come first, as in topup-bot.
  bot.command('start', (ctx) => ctx.reply('Ваш баланс: 0 ₽'));
  bot.callbackQuery('pay', async (ctx) => {
    await ctx.reply('Выберите способ пополнения:');
    await ctx.answerCallbackQuery();
  });

  bot.callbackQuery('pay_yoomoney', async (ctx) => {
    const tgId = ctx.callbackQuery.message.chat.id;
    const keyboard = new InlineKeyboard();
    for (let i = 0; i < OPTIONS.length; i += 2) {
      for (const [text, data] of OPTIONS.slice(i, i + 2)) {
        keyboard.text(text, `yoomoney_amount|${data}`);
      }
      keyboard.row();
    }
    keyboard.text('💰 Ввести свою сумму', 'enter_custom_amount_yoomoney').row();
    keyboard.text('⬅️ Назад', 'pay');
    // Account bootstrap: a user who holds no keys gets an account record.
    if (store.countKeys.get(tgId) === 0 && store.findAccount.get(tgId) === undefined) {
      store.insertAccount.run(tgId, 0, 0);
    }
    await ctx.reply('Выберите сумму пополнения:', { reply_markup: keyboard });
    ctx.session.state = STATES.choosing;
    await ctx.answerCallbackQuery();
  });

  bot.callbackQuery(/^yoomoney_amount/, async (ctx) => {
    const data = ctx.callbackQuery.data;
    const bar = data.indexOf('|');
    const text = bar < 0 ? '' : data.slice(bar + 1);
    if (!/^[+-]?\d+$/.test(text.trim())) {
      await ctx.answerCallbackQuery();
      return;
    }
    const amount = Number.parseInt(text, 10);
    ctx.session.data.amount = amount;
    ctx.session.state = STATES.waiting;
    const chat = ctx.callbackQuery.message.chat.id;
    const url = 'https://yoomoney.ru/quickpay/confirm.xml?receiver=4100&quickpay-form=shop' +
      `&targets=&sum=${amount}&paymentType=PC&comment=Пополнение баланса&label=${chat}`;
    const keyboard = new InlineKeyboard().url('Пополнить', url).row().text('⬅️ Назад', 'pay');
    await ctx.reply(`Вы выбрали пополнение на ${amount} рублей.`, { reply_markup: keyboard });
    await ctx.answerCallbackQuery();
  });
  return bot;
}

let updateId = 0;
function press(chat, data) {
  updateId += 1;
  const user = { id: chat, is_bot: false, first_name: 'Bench' };
  return {
    update_id: updateId,
    callback_query: {
      id: String(updateId), from: user, chat_instance: String(chat), data,
      message: { message_id: 1, date: 0, chat: { id: chat, type: 'private' }, text: 'menu' },
    },
  };
}

// Presses per second over `seconds`, one at a time or in batches of chats handled together.
async function rate(bot, data, batched, seconds) {
  let chat = 0;
  const next = () => {
    const c = FIRST_CHAT + chat;
    chat = (chat + 1) % CHATS;
    return press(c, data);
  };
  for (let i = 0; i < CHATS; i++) await bot.handleUpdate(next());  // every user seen once
  let done = 0;
  const start = process.hrtime.bigint();
  const until = start + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < until) {
    if (batched) {
      const batch = Array.from({ length: BATCH }, next);
      await Promise.all(batch.map((u) => bot.handleUpdate(u)));
      done += BATCH;
    } else {
      await bot.handleUpdate(next());
      done += 1;
    }
  }
  return done / (Number(process.hrtime.bigint() - start) / 1e9);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function rates() {
  const store = openStore();
  const sent = {};
  const bot = makeBot(store, sent);
  const seconds = Number(args.seconds);
  const repetitions = Number(args.repetitions);
  const out = {};
  try {
    const cases = [['MenuPress', 'pay_yoomoney'], ['AmountPress', 'yoomoney_amount|300']];
    for (const [name, data] of cases) {
      for (const [mode, batched] of [['OneByOne', false], ['Batch256', true]]) {
        await rate(bot, data, batched, 0.5);  // warm-up
        const runs = [];
        for (let r = 0; r < repetitions; r++) runs.push(await rate(bot, data, batched, seconds));
        out[`${name}_${mode}`] = median(runs);
      }
    }
  } finally {
    store.remove();
  }
  if (sent.sendMessage !== sent.answerCallbackQuery) {
    throw new Error(`${sent.sendMessage} messages for ${sent.answerCallbackQuery} answers`);
  }
  out.node = process.version;
  // grammY's package exports no package.json, so it is read as a file.
  const grammyPackage = path.join(__dirname, 'node_modules', 'grammy', 'package.json');
  out.grammy = JSON.parse(fs.readFileSync(grammyPackage, 'utf8')).version;
  out.better_sqlite3 = require('better-sqlite3/package.json').version;
  console.log(JSON.stringify(out));
}

// Resident memory before and after `users` users each have a state and an amount.
async function memory(users) {
  if (typeof global.gc !== 'function') throw new Error('run with node --expose-gc');
  const store = openStore();
  const sent = {};
  const bot = makeBot(store, sent);
  await bot.handleUpdate(press(FIRST_CHAT - 1, 'yoomoney_amount|300'));
  const snapshot = () => {
    global.gc();
    const m = process.memoryUsage();
    return { rss: m.rss, heap: m.heapUsed };
  };
  const before = snapshot();
  for (let done = 0; done < users;) {
    const batch = [];
    for (let i = 0; i < 1000 && done < users; i++, done++) {
      batch.push(press(6_000_000_000 + done, 'yoomoney_amount|300'));
    }
    await Promise.all(batch.map((u) => bot.handleUpdate(u)));
  }
  const after = snapshot();
  store.remove();
  if (sent.sendMessage !== users + 1) throw new Error(`only ${sent.sendMessage} answers`);
  console.log(JSON.stringify({
    users, rss_before: before.rss, rss_after: after.rss, heap_before: before.heap,
    heap_after: after.heap, rss_per_user: (after.rss - before.rss) / users,
    heap_per_user: (after.heap - before.heap) / users,
  }));
}

(args.memory ? memory(Number(args.memory)) : rates()).catch((e) => {
  console.error(`grammy_dispatch: ${e.stack ?? e}`);
  process.exit(1);
});
