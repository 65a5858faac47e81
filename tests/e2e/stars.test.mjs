// Telegram Stars end to end: the real topup-bot with all three modules against a Bot API stub that
// plays Telegram's side of the payments (the invoice, the user's checkout with its 10 s limit, the
// payment, refunds and the Star transactions), in polling and in webhook mode, with the accounts in
// SQLite and in PostgreSQL. A pre-checkout query comes while the user's chat waits for a slow
// YooKassa call, and is answered at once all the same.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  botSettings, paths, run, settle, startBot, startBotApiStub, startPostgres, startYooKassa,
  tempDir, waitFor, withLog, writeSettings,
} from './lib/harness.mjs';

const TOKEN = '123456:e2e-Token_stars';
const KASSA = { shopId: 100500, secret: 'test_e2e-stars-kassa-secret' };
const WEBHOOK_SECRET = 'e2e_stars-Webhook-secret';
const SECRETS = { TELEGRAM_BOT_TOKEN: TOKEN, YOOKASSA_SECRET_KEY: KASSA.secret,
  YOOMONEY_SECRET_KEY: 'e2e-stars-wallet-secret', TELEGRAM_WEBHOOK_SECRET: WEBHOOK_SECRET };
const KASSA_DELAY_MS = 4000;  // how long the YooKassa emulator takes to create a payment
const USER = 42;
const TODAY = new Date().toISOString().slice(0, 10);
const LOAD = ['handlers.payments.tavrix', 'handlers.payments.molvane', 'handlers.payments.stars'];

const VARIANTS = [
  { mode: 'polling', store: 'sqlite' },
  { mode: 'webhook', store: 'sqlite' },
  { mode: 'polling', store: 'postgresql' },
  { mode: 'webhook', store: 'postgresql' },
];

let pg;
before(async () => {
  pg = await startPostgres();
});
after(async () => {
  await pg?.stop();
});

for (const { mode, store } of VARIANTS) {
  describe(`Telegram Stars, ${mode}, accounts in ${store}`, () => {
    let temp;
    let stub;
    let kassa;
    let bot;
    let database;

    // What a person does in the chat, delivered as Telegram delivers it in this mode.
    const say = (text) => stub.send({ message: { message_id: 1, date: Math.floor(Date.now() / 1000),
      from: { id: USER, is_bot: false, first_name: 'Ann' }, chat: { id: USER, type: 'private' },
      text } });
    const press = (data) => stub.send({ callback_query: { id: `cq-${data}-${Date.now()}`,
      from: { id: USER, is_bot: false, first_name: 'Ann' }, chat_instance: 'e2e',
      message: { message_id: 1, date: 0, chat: { id: USER, type: 'private' } }, data } });
    const said = (text) => stub.sent().filter((c) => c.params.chat_id === USER && c.params.text === text);
    // Waits for the bot to say `text` once more than it had when this was called; call it before
    // what makes the bot say it, await it after.
    const expectSay = (text, timeout = 10000) => {
      const before = said(text).length;
      return () => waitFor(`the bot to say "${text}"`,
        () => said(text).length > before && said(text).at(-1), { timeout });
    };
    // The invoice the bot sends for `amount` roubles chosen on its Stars menu.
    const invoiceFor = async (amount) => {
      const before = stub.invoices().length;
      press(`stars_amount|${amount}`);
      return waitFor(`an invoice for ${amount} ₽`, () => stub.invoices().length > before
        && stub.invoices().at(-1));
    };
    let env;
    const topup = (args) => run(paths.bot, [...args, '--config', bot.configFile], { env });
    const account = async () => {
      const result = await topup(['account', String(USER)]);
      assert.equal(result.code, 0, result.stderr);
      return JSON.parse(result.stdout);
    };
    const balance = async () => (await account()).balance;
    const sql = async (statement) => (store === 'sqlite'
      ? run('sqlite3', [`${temp.dir}/accounts.db`, statement])
      : pg.query(statement, database));

    before(async () => {
      temp = await tempDir('topup-e2e-stars-');
      stub = await startBotApiStub();
      kassa = await startYooKassa({ ...KASSA, confirmationBase: 'https://yookassa.example/pay?id=',
        delayMs: KASSA_DELAY_MS });
      database = `stars_${mode}`;
      const uri = store === 'sqlite' ? undefined : await pg.createDatabase(database);
      const settings = botSettings({
        telegramUrl: stub.url,
        yookassaUrl: kassa.apiUrl,
        database: `${temp.dir}/accounts.db`,
        telegram: mode === 'webhook'
          ? { mode, webhook_url: 'https://example.org/webhooks/telegram' } : { mode },
        yookassa: { timeout_seconds: 15 },
        store: uri ? { accounts: uri, dialogue: uri } : { dialogue: `sqlite:${temp.dir}/dialogue.db` },
        modules: { load: LOAD },
        config: { YOOKASSA_SHOP_ID: KASSA.shopId, STARS_ENABLE: true, STARS_RUB_PER_STAR: '1.80' },
      });
      env = { ...SECRETS, ...(uri ? pg.env : {}) };
      bot = await startBot(await writeSettings(temp.dir, settings), env);
      if (mode === 'webhook') {
        stub.control.deliverTo = { url: `${bot.url}/webhooks/telegram`, secret: WEBHOOK_SECRET };
      }
      await waitFor('the bot to take updates', () => (mode === 'webhook'
        ? stub.find('setWebhook') : stub.find('getUpdates')));
    });

    after(async () => {
      const exit = await bot?.stop();
      await kassa?.stop();
      await stub?.stop();
      await temp?.remove();
      if (exit) {
        assert.deepEqual(exit, { code: 0, signal: null },
          `topup-bot did not stop cleanly on SIGTERM\n${bot.log().slice(-4000)}`);
      }
    });

    it('asks Telegram for the pre-checkout queries', () => withLog(bot, async () => {
      const call = stub.find(mode === 'webhook' ? 'setWebhook' : 'getUpdates');
      assert.deepEqual(call.params.allowed_updates,
        ['message', 'callback_query', 'pre_checkout_query']);
    }));

    it('credits an invoice paid in Stars once, however often the payment comes', () =>
      withLog(bot, async () => {
        const start = expectSay('Ваш баланс: 0 ₽');
        say('/start');
        await start();
        const offered = expectSay('Выберите способ пополнения:');
        press('pay');
        const methods = await offered();
        assert.deepEqual(methods.params.reply_markup.inline_keyboard.map((row) => row[0].text),
          ['💳 ЮKassa', '👛 ЮMoney', '⭐ Telegram Stars']);
        const amounts = expectSay('Выберите сумму пополнения:');
        press('pay_stars');
        const menu = await amounts();
        assert.deepEqual(menu.params.reply_markup.inline_keyboard[0].map((button) => button.text),
          ['100 ₽ · 56 ⭐', '300 ₽ · 167 ⭐']);

        const invoice = await invoiceFor(100);
        assert.equal(invoice.chat_id, USER);
        assert.equal(invoice.params.currency, 'XTR');
        assert.deepEqual(invoice.params.prices, [{ label: 'Пополнение баланса', amount: 56 }]);
        assert.equal(invoice.params.provider_token, undefined);
        assert.equal(invoice.params.reply_markup.inline_keyboard[0][0].pay, true);

        const credited = expectSay('Баланс пополнен на 100 ₽.');
        const paid = await stub.checkout(invoice);
        assert.equal(paid.outcome, 'paid');
        await credited();
        assert.equal(await balance(), 100);

        // The same payment again, in another update: nothing more.
        stub.send({ message: paid.message.message });
        await waitFor('the repeat to be seen', () => bot.log().includes(
          `Not credited again: stars payment ${paid.charge} (100 ₽, user ${USER}) was credited before`));
        await settle();
        assert.equal(await balance(), 100);
        assert.equal(said('Баланс пополнен на 100 ₽.').length, 1);
        assert.deepEqual((await account()).payments.map((p) => [p.provider, p.provider_payment_id, p.amount]),
          [['stars', paid.charge, 100]]);
        assert.deepEqual(stub.deliveryErrors, []);
      }));

    it('answers a pre-checkout query at once while the chat waits for a slow YooKassa call', () =>
      withLog(bot, async () => {
        press('pay_stars');
        const invoice = await invoiceFor(300);
        const amounts = expectSay('Выберите сумму пополнения:');
        press('pay_yookassa');
        await amounts();
        const offered = expectSay('Вы выбрали пополнение на 500 рублей.', 15000);
        const credited = expectSay('Баланс пополнен на 300 ₽.', 15000);
        const asked = Date.now();
        press('yookassa_amount|500');  // the chat is busy for KASSA_DELAY_MS from here
        await settle(500);
        const paid = await stub.checkout(invoice);
        assert.equal(paid.outcome, 'paid');
        assert.ok(paid.answered < 2000, `answered after ${paid.answered} ms`);
        const offer = await offered();
        const answer = stub.calls.find((c) => c.method === 'answerPreCheckoutQuery'
          && c.params.ok && c.at > asked);
        assert.ok(offer.at - asked >= KASSA_DELAY_MS - 100, 'the YooKassa call was slow');
        assert.ok(answer.at < offer.at, 'the pre-checkout answer did not wait for the slow call');
        await credited();
        assert.equal(await balance(), 400);
      }));

    it('refunds by hand once, and says so first when the balance would go below zero', () =>
      withLog(bot, async () => {
        const charges = stub.transactions.filter((t) => t.source).map((t) => t.id);
        const [first, second] = charges;
        const told = expectSay('Оплата звёздами возвращена: с баланса списано 100 ₽.');
        const refunded = await topup(['refund', '--provider', 'stars', '--payment-id', first,
          '--reason', 'e2e: asked for it back']);
        assert.equal(refunded.code, 0, refunded.stderr);
        assert.match(refunded.stdout,
          new RegExp(`refunded stars payment ${first} of user ${USER}, 100 ₽|${first} was refunded meanwhile`));
        await told();
        assert.equal(await balance(), 300);
        assert.ok(stub.calls.some((c) => c.method === 'refundStarPayment'
          && c.params.telegram_payment_charge_id === first && c.params.user_id === USER));

        const again = await topup(['refund', '--provider', 'stars', '--payment-id', first,
          '--reason', 'e2e: twice']);
        assert.equal(again.code, 0, again.stderr);
        assert.match(again.stdout, /was refunded on \S+: nothing changed/);

        await sql(`UPDATE accounts SET balance = balance - 25000 WHERE tg_id = ${USER}`);  // spent
        const refused = await topup(['refund', '--provider', 'stars', '--payment-id', second,
          '--reason', 'e2e: spent']);
        assert.equal(refused.code, 1);
        assert.match(refused.stderr, /goes below zero, to -250 ₽: run again with --yes/);
        assert.equal(await balance(), 50);
        const toldAgain = expectSay('Оплата звёздами возвращена: с баланса списано 300 ₽.');
        const forced = await topup(['refund', '--provider', 'stars', '--payment-id', second,
          '--reason', 'e2e: spent', '--yes']);
        assert.equal(forced.code, 0, forced.stderr);
        assert.match(forced.stdout, /user 42, whose balance 50 ₽ goes below zero, to -250 ₽/);
        await toldAgain();
        assert.equal(await balance(), -250);
        const unknown = await topup(['refund', '--provider', 'stars', '--payment-id', 'nope',
          '--reason', 'e2e']);
        assert.equal(unknown.code, 1);
        assert.match(unknown.stderr, /no stars payment nope was credited: there is nothing to refund/);

        await settle();
        assert.equal(said('Оплата звёздами возвращена: с баланса списано 100 ₽.').length, 1);
        assert.equal(said('Оплата звёздами возвращена: с баланса списано 300 ₽.').length, 1);
        assert.match(bot.log() + forced.stderr,
          /The balance of user 42 is -250 ₽ after the refund of stars payment/);
      }));

    it('debits once a refund that Telegram reports and the bot did not make', () =>
      withLog(bot, async () => {
        press('pay_stars');
        const paid = await stub.checkout(await invoiceFor(100));
        await waitFor('the credit', async () => (await balance()) === -150);
        const told = expectSay('Оплата звёздами возвращена: с баланса списано 100 ₽.');
        stub.refundElsewhere(paid.charge);
        await told();
        assert.equal(await balance(), -250);
        await waitFor('the error line', () => bot.log().includes(
          `error The balance of user ${USER} is -250 ₽ after the refund of stars payment ${paid.charge}`));
        // Reported again: nothing more.
        stub.send({ message: { message_id: 99, date: 0,
          from: { id: USER, is_bot: false, first_name: 'Ann' }, chat: { id: USER, type: 'private' },
          refunded_payment: { currency: 'XTR', total_amount: 56,
            invoice_payload: paid.message.message.successful_payment.invoice_payload,
            telegram_payment_charge_id: paid.charge } } });
        await waitFor('the repeat to be seen', () => bot.log().includes(
          `Not debited again: stars payment ${paid.charge}`));
        assert.equal(await balance(), -250);
      }));

    it('reconciles a payment whose successful_payment never came', () => withLog(bot, async () => {
      press('pay_stars');
      const lost = await stub.checkout(await invoiceFor(300), { lose: true });
      assert.equal(lost.outcome, 'paid');
      const listed = await topup(['reconcile', 'stars', '--since', TODAY]);
      assert.equal(listed.code, 0, listed.stderr);
      assert.match(listed.stdout, new RegExp(`^${lost.charge}  user ${USER}  300 ₽  created `, 'm'));
      assert.match(listed.stdout, /^4 paid invoices since \S+, 1 not in the store; run again with --apply to credit them$/m);
      assert.doesNotMatch(listed.stdout, /left alone/);
      assert.equal(await balance(), -250);

      const credited = expectSay('Баланс пополнен на 300 ₽.');
      const applied = await topup(['reconcile', 'stars', '--since', TODAY, '--apply']);
      assert.equal(applied.code, 0, applied.stderr);
      assert.match(applied.stdout, /, 1 credited now$/m);
      await waitFor('the credit', async () => (await balance()) === 50);
      await credited();
      const again = await topup(['reconcile', 'stars', '--since', TODAY, '--apply']);
      assert.match(again.stdout, /, 0 not in the store, 0 credited now$/m);
    }));
  });
}
