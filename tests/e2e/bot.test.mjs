// End-to-end tests of the real topup-bot binary: the dialogue through telegram-test-api, payments
// through the YooKassa emulator and signed YooMoney notifications, refusals at start-up, and the
// Telegram webhook with its secret header.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import {
  ChatUser, botSettings, paths, postForm, postJson, run, settle, startBot, startBotApiStub,
  startTelegram, startYooKassa, tempDir, waitFor, withLog, writeSettings, yoomoneyHash,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_abc';
const YOOKASSA = { shopId: 100500, secret: 'test_e2e-kassa-secret' };
const YOOMONEY_SECRET = 'e2e-wallet-secret';
const CONFIRMATION_BASE = 'https://pay.example.test/confirm?orderId=';
const SECRETS = { TELEGRAM_BOT_TOKEN: TOKEN, YOOKASSA_SECRET_KEY: YOOKASSA.secret,
  YOOMONEY_SECRET_KEY: YOOMONEY_SECRET };

const BACK = { text: '⬅️ Назад', callback_data: 'pay' };
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const amountKeyboard = (provider) => [
  [{ text: '100 ₽', callback_data: `${provider}_amount|100` },
    { text: '300 ₽', callback_data: `${provider}_amount|300` }],
  [{ text: '500 ₽', callback_data: `${provider}_amount|500` },
    { text: '1000 ₽', callback_data: `${provider}_amount|1000` }],
  [{ text: '💰 Ввести свою сумму', callback_data: `enter_custom_amount_${provider}` }],
  [BACK],
];

// A whole line of the text log: its time with the zone, then `text`.
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const TIME = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d`;
const lineOf = (text) => new RegExp(`^${TIME} ${escaped(text)}$`, 'm');

// A YooMoney notification for a payment to `label`, signed with `secret`.
function yoomoneyNotification({ label, withdraw, secret, operationId = randomUUID() }) {
  const fields = {
    notification_type: 'p2p-incoming',
    operation_id: operationId,
    amount: (withdraw * 0.97).toFixed(2),
    withdraw_amount: withdraw.toFixed(2),
    currency: '643',
    datetime: '2026-12-22T10:15:30Z',
    sender: '41001000040',
    codepro: 'false',
    label: String(label),
  };
  return { ...fields, sha1_hash: yoomoneyHash(fields, secret) };
}

describe('the bot polling telegram-test-api, with both providers on', () => {
  let telegram;
  let kassa;
  let bot;
  let temp;
  let user;
  let kassaPayment;  // the YooKassa payment made through the dialogue

  before(async () => {
    temp = await tempDir('topup-e2e-');
    telegram = await startTelegram();
    kassa = await startYooKassa({ ...YOOKASSA, confirmationBase: CONFIRMATION_BASE });
    const settings = botSettings({ telegramUrl: telegram.url, yookassaUrl: kassa.apiUrl,
      database: `${temp.dir}/accounts.db` });
    bot = await startBot(await writeSettings(temp.dir, settings), SECRETS);
    user = new ChatUser(telegram, TOKEN, { id: 42, firstName: 'Ann' });
  });

  after(async () => {
    const exit = await bot?.stop();
    const kassaExit = await kassa?.stop();
    await telegram?.stop();
    await temp?.remove();
    if (exit) {
      assert.deepEqual(exit, { code: 0, signal: null },
        `topup-bot did not stop cleanly on SIGTERM\n${bot.log().slice(-4000)}`);
    }
    if (kassaExit) {
      assert.deepEqual(kassaExit, { code: 0, signal: null },
        `yookassa-emulator did not stop cleanly on SIGTERM\n${kassa.child.stderr}`);
    }
  });

  it('shows the YooMoney quick-pay offer for a preset amount', () => withLog(bot, async () => {
    await user.command('/start');
    const start = await user.next();
    assert.equal(start.text, 'Ваш баланс: 0 ₽');
    assert.deepEqual(start.keyboard, [[{ text: '💰 Пополнить баланс', callback_data: 'pay' }]]);

    await user.press('pay', start);
    const methods = await user.next();
    assert.equal(methods.text, 'Выберите способ пополнения:');
    assert.deepEqual(methods.keyboard, [[{ text: '💳 ЮKassa', callback_data: 'pay_yookassa' }],
      [{ text: '👛 ЮMoney', callback_data: 'pay_yoomoney' }]]);

    await user.press('pay_yoomoney', methods);
    const amounts = await user.next();
    assert.equal(amounts.text, 'Выберите сумму пополнения:');
    assert.deepEqual(amounts.keyboard, amountKeyboard('yoomoney'));

    await user.press('yoomoney_amount|300', amounts);
    const offer = await user.next();
    assert.equal(offer.text, 'Вы выбрали пополнение на 300 рублей.');
    assert.deepEqual(offer.keyboard, [
      [{ text: 'Пополнить', url: 'https://yoomoney.ru/quickpay/confirm.xml' +
        '?receiver=4100118811223344&quickpay-form=shop&targets=&sum=300&paymentType=PC' +
        '&comment=Пополнение баланса&label=42' }],
      [BACK],
    ]);
    assert.deepEqual(await user.unread(), []);
  }));

  it('creates a YooKassa payment for a typed amount and refuses bad ones',
    () => withLog(bot, async () => {
      await user.command('/start');
      const start = await user.next();
      await user.press('pay', start);
      const methods = await user.next();
      await user.press('pay_yookassa', methods);
      const amounts = await user.next();
      assert.equal(amounts.text, 'Выберите сумму пополнения:');
      assert.deepEqual(amounts.keyboard, amountKeyboard('yookassa'));

      await user.press('enter_custom_amount_yookassa', amounts);
      const prompt = await user.next();
      assert.equal(prompt.text, 'Пожалуйста, введите сумму пополнения.');
      assert.deepEqual(prompt.keyboard, [[{ text: '⬅️ Назад', callback_data: 'pay_yookassa' }]]);

      // Every message in the entering state is the module's, a command included.
      for (const [typed, answer] of [
        ['5.5', 'Некорректная сумма. Пожалуйста, введите сумму еще раз:'],
        ['0', 'Сумма должна быть больше нуля. Пожалуйста, введите сумму еще раз:'],
        ['/start', 'Некорректная сумма. Пожалуйста, введите сумму еще раз:'],
      ]) {
        await user.say(typed);
        assert.equal((await user.next()).text, answer, `the answer to "${typed}"`);
      }
      assert.deepEqual(await kassa.payments(), [], 'no payment for a refused amount');

      await user.say('500');
      const offer = await user.next();
      const payments = await kassa.payments();
      assert.equal(payments.length, 1);
      kassaPayment = payments[0];
      assert.equal(offer.text, 'Вы выбрали пополнение на 500 рублей.');
      assert.deepEqual(offer.keyboard, [
        [{ text: '💳 Оплатить', url: CONFIRMATION_BASE + kassaPayment.id }],
        [BACK],
      ]);
      const { request } = kassaPayment;
      assert.deepEqual(request.amount, { value: '500', currency: 'RUB' });
      assert.deepEqual(request.metadata, { user_id: 42 });
      assert.deepEqual(request.confirmation,
        { type: 'redirect', return_url: 'https://t.me/topup_e2e_bot' });
      assert.equal(request.capture, true);
      assert.match(kassaPayment.key, UUID4, 'the Idempotence-Key is a fresh UUID');
      assert.deepEqual(await user.unread(), []);
    }));

  it('credits a signed YooMoney notification once', () => withLog(bot, async () => {
    const notification =
      yoomoneyNotification({ label: 42, withdraw: 300, secret: YOOMONEY_SECRET });
    assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, notification)).status, 200);
    assert.equal((await user.next()).text, 'Баланс пополнен на 300 ₽.');
    const account = await bot.account(42);
    assert.match(account.text, /"balance": 300\.0\b/);
    assert.equal(account.payments.length, 1);
    assert.equal(account.payments[0].provider, 'yoomoney');
    assert.equal(account.payments[0].amount, 300);
    assert.equal(account.payments[0].provider_payment_id, notification.operation_id);

    // Sent again, as YooMoney does when it is unsure the first one arrived.
    assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, notification)).status, 200);
    assert.deepEqual(await bot.account(42), account);
    const payment = `yoomoney payment ${notification.operation_id}`;
    assert.match(bot.log(), lineOf(`info Credited 300 ₽ to user 42 for ${payment}`));
    assert.match(bot.log(),
      lineOf(`info Not credited again: ${payment} (300 ₽, user 42) was credited before`));
    // The success message goes out in the background within milliseconds: a second one would
    // have arrived by now.
    await settle();
    assert.deepEqual(await user.unread(), []);
  }));

  it('credits a succeeded YooKassa payment once, and not while it is pending',
    () => withLog(bot, async () => {
      assert.ok(kassaPayment, 'the YooKassa dialogue test made a payment');
      const pending = { type: 'notification', event: 'payment.succeeded',
        object: { id: kassaPayment.id } };
      assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, pending)).status, 400,
        'a notification of a payment the API still calls pending');
      assert.equal((await bot.account(42)).balance, 300);

      const notification = await kassa.succeed(kassaPayment.id);
      assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, notification)).status, 200);
      assert.equal((await user.next()).text, 'Баланс пополнен на 500 ₽.');
      const account = await bot.account(42);
      assert.match(account.text, /"balance": 800\.0\b/);
      assert.equal(account.payments.length, 2);
      const credit = account.payments.find((p) => p.provider === 'yookassa');
      assert.equal(credit?.amount, 500);
      assert.equal(credit?.provider_payment_id, kassaPayment.id);

      assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, notification)).status, 200);
      assert.deepEqual(await bot.account(42), account);
      const payment = `yookassa payment ${kassaPayment.id}`;
      assert.match(bot.log(), lineOf(`info Credited 500 ₽ to user 42 for ${payment}`));
      assert.match(bot.log(),
        lineOf(`info Not credited again: ${payment} (500 ₽, user 42) was credited before`));
      await settle();
      assert.deepEqual(await user.unread(), []);
    }));

  it('refuses a forged YooMoney notification', () => withLog(bot, async () => {
    const before = await bot.account(42);
    const forged = yoomoneyNotification({ label: 42, withdraw: 1000, secret: 'not-the-secret' });
    assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, forged)).status, 400);
    const { sha1_hash: _, ...unsigned } =
      yoomoneyNotification({ label: 42, withdraw: 1000, secret: YOOMONEY_SECRET });
    assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, unsigned)).status, 400);
    assert.deepEqual(await bot.account(42), before);

    // The balance the user sees is the one the store holds.
    await user.command('/start');
    assert.equal((await user.next()).text, 'Ваш баланс: 800 ₽');
    assert.deepEqual(await user.unread(), []);
  }));

  it('hints at /start for a text outside any dialogue', () => withLog(bot, async () => {
    for (const text of ['привет', '/help']) {
      await user.say(text);
      assert.equal((await user.next()).text, 'Чтобы открыть меню, нажмите /start.', text);
    }
    assert.deepEqual(await user.unread(), []);
  }));

  it('never writes a secret to its log', () => {
    const log = bot.log();
    assert.match(log, /Webhook event received/, 'the debug log was written');
    for (const [name, secret] of Object.entries(SECRETS)) {
      assert.ok(!log.includes(secret), `${name} appears in the log`);
    }
  });
});

describe('start-up refusals', () => {
  let temp;
  before(async () => { temp = await tempDir('topup-e2e-refusals-'); });
  after(async () => { await temp?.remove(); });

  for (const { name, config, expected } of [
    { name: 'YOOMONEY_SECRET_KEY neither in the file nor in the environment',
      config: {},
      expected: new RegExp('^topup-bot: .*\\.toml: config\\.YOOMONEY_SECRET_KEY is missing: a ' +
        'module reads it; set it in \\[config\\] or in the environment variable ' +
        'YOOMONEY_SECRET_KEY$', 'm') },
    { name: 'YooMoney enabled with an empty YOOMONEY_SECRET_KEY',
      config: { YOOMONEY_SECRET_KEY: '' },
      expected: /^topup-bot: .*topup.*\.toml: config\.YOOMONEY_SECRET_KEY is empty/m },
  ]) {
    it(`refuses to run: ${name}`, async () => {
      const file = await writeSettings(temp.dir, botSettings({
        telegramUrl: 'http://127.0.0.1:9', database: `${temp.dir}/accounts.db`, config,
      }), `${randomUUID()}.toml`);
      const result = await run(paths.bot, ['run', '--config', file], {
        env: { TELEGRAM_BOT_TOKEN: TOKEN, YOOKASSA_SECRET_KEY: YOOKASSA.secret },
      });
      assert.ok(!result.timedOut, 'topup-bot run did not exit by itself');
      assert.notEqual(result.code, 0, result.stderr);
      assert.match(result.stderr, expected);
      assert.doesNotMatch(result.stderr, /ready on|cannot import name/);
    });
  }

  it('lists every name missing from [config] as check-config does', async () => {
    const file = await writeSettings(temp.dir, '[telegram]\napi_url = "http://127.0.0.1:9"\n' +
      `[store]\naccounts = "sqlite:${temp.dir}/none.db"\n` +
      (paths.modules ? `[modules]\ndir = "${paths.modules}"\n` : ''), 'no-config.toml');
    const env = { TELEGRAM_BOT_TOKEN: TOKEN };
    const missing = (text) => text.split('\n').filter((line) => / is missing: /.test(line))
      .map((line) => line.replace(/^(topup-bot|problem): /, ''));
    const ran = await run(paths.bot, ['run', '--config', file], { env });
    const checked = await run(paths.bot, ['check-config', '--config', file], { env });
    assert.equal(ran.code, 1, ran.stderr);
    assert.equal(missing(ran.stderr).length, 7, ran.stderr);
    assert.deepEqual(missing(ran.stderr), missing(checked.stdout));
    assert.doesNotMatch(ran.stderr, /cannot import name|ready on/);
  });
});

describe('the bot in Telegram webhook mode', () => {
  const SECRET = 'e2e_webhook-Secret1';
  let stub;
  let bot;
  let temp;

  before(async () => {
    temp = await tempDir('topup-e2e-webhook-');
    stub = await startBotApiStub();
    const settings = botSettings({
      telegramUrl: stub.url,
      database: `${temp.dir}/accounts.db`,
      telegram: { mode: 'webhook', webhook_url: 'https://example.org/webhooks/telegram' },
      config: { YOOKASSA_ENABLE: false, YOOMONEY_ENABLE: false },
    });
    bot = await startBot(await writeSettings(temp.dir, settings),
      { ...SECRETS, TELEGRAM_WEBHOOK_SECRET: SECRET });
  });

  after(async () => {
    const exit = await bot?.stop();
    await stub?.stop();
    await temp?.remove();
    if (exit) {
      assert.deepEqual(exit, { code: 0, signal: null },
        `topup-bot did not stop cleanly on SIGTERM\n${bot.log().slice(-4000)}`);
    }
  });

  it('registers the webhook with its secret token', () => withLog(bot, async () => {
    const call = await waitFor('setWebhook', () => stub.find('setWebhook'));
    assert.equal(call.params.url, 'https://example.org/webhooks/telegram');
    assert.equal(call.params.secret_token, SECRET);
    assert.match(call.contentType, /^application\/json/);
    assert.equal(stub.find('getUpdates'), undefined, 'no polling in webhook mode');
  }));

  it('takes updates only with the right secret header', () => withLog(bot, async () => {
    const update = {
      update_id: 1001,
      message: { message_id: 7, date: Math.floor(Date.now() / 1000), text: '/start',
        from: { id: 42, is_bot: false, first_name: 'Ann' },
        chat: { id: 42, type: 'private', first_name: 'Ann' } },
    };
    const hook = `${bot.url}/webhooks/telegram`;
    const header = 'X-Telegram-Bot-Api-Secret-Token';
    assert.equal((await postJson(hook, update)).status, 401, 'without the header');
    assert.equal((await postJson(hook, update, { [header]: 'e2e_webhook-Secret2' })).status, 401,
      'with a wrong secret');
    assert.equal((await postJson(hook, update, { [header]: SECRET })).status, 200);

    const sent = await waitFor('sendMessage', () => stub.find('sendMessage'));
    assert.equal(sent.params.chat_id, 42);
    assert.equal(sent.params.text, 'Ваш баланс: 0 ₽');
    assert.deepEqual(sent.params.reply_markup,
      { inline_keyboard: [[{ text: '💰 Пополнить баланс', callback_data: 'pay' }]] });
    assert.equal(stub.calls.filter((c) => c.method === 'sendMessage').length, 1,
      'the refused updates were not handled');
    assert.ok(!bot.log().includes(SECRET), 'TELEGRAM_WEBHOOK_SECRET appears in the log');
  }));

  it('acknowledges a button press whose handler fails', () => withLog(bot, async () => {
    // A press without the message it came from: the menu handler cannot answer it.
    const update = { update_id: 1002,
      callback_query: { id: 'cq-no-message', from: { id: 42, is_bot: false, first_name: 'Ann' },
        data: 'pay' } };
    const hook = `${bot.url}/webhooks/telegram`;
    const header = 'X-Telegram-Bot-Api-Secret-Token';
    assert.equal((await postJson(hook, update, { [header]: SECRET })).status, 200);
    const ack = await waitFor('answerCallbackQuery', () => stub.calls.find((c) =>
      c.method === 'answerCallbackQuery' && c.params.callback_query_id === 'cq-no-message'));
    assert.ok(ack);
    await waitFor('the failure in the log', () => bot.log().includes('Update 1002 failed'));
  }));

  it('serves no disabled provider route', () => withLog(bot, async () => {
    assert.equal((await postForm(`${bot.url}/webhooks/yoomoney`, { label: '42' })).status, 404);
    assert.equal((await postJson(`${bot.url}/webhooks/yookassa`, {})).status, 404);
  }));
});
