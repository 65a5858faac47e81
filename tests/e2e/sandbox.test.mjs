// Sandbox mode in a real browser: `topup-bot sandbox` with the settings' own store beside them,
// driven through its chat page, the emulated providers' pages and the stand-in for Telegram's
// payment form by Debian's chromium, as a person would click; then what it leaves for `run`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const BOT = process.env.TOPUP_BOT;
const BUILD_DIR = process.env.TOPUP_BUILD_DIR;
const MODULES_DIR = process.env.TOPUP_MODULES_DIR;
const STEP_MS = 10_000; // the longest any one step may take

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const file = path.join(dir, name);
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {
      // not in this directory
    }
  }
  throw new Error(`${name} is not on PATH: run scripts/setup.sh`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The environment without what would win over the settings file.
function cleanEnv() {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith('TELEGRAM_') || name.startsWith('YOOKASSA_') || name.startsWith('YOOMONEY_')) {
      delete env[name];
    }
  }
  return env;
}

// Settings as `make run` copies them: the stores left at their defaults, beside the file.
function writeConfig(dir, listen, more = '') {
  const file = path.join(dir, `topup-${listen.replace(/\W/g, '_')}.toml`);
  writeFileSync(file, `[http]
listen = "${listen}"

[modules]
dir = "${MODULES_DIR}"
load = ["handlers.payments.tavrix", "handlers.payments.molvane", "handlers.payments.stars"]

[config]
STARS_RUB_PER_STAR = "1.80"
${more}`);
  return file;
}

let dir;
let config;
let base;
let bot;
let botLog = '';
let botExit;
let browser;
let page;

async function waitForHealth() {
  const deadline = Date.now() + STEP_MS;
  while (Date.now() < deadline) {
    const exited = await Promise.race([botExit, new Promise((r) => setTimeout(() => r(null), 100))]);
    if (exited !== null) {
      throw new Error(`topup-bot sandbox exited (${JSON.stringify(exited)}):\n${botLog}`);
    }
    try {
      const response = await fetch(`${base}/healthz`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
  }
  throw new Error(`topup-bot sandbox was not ready within ${STEP_MS} ms:\n${botLog}`);
}

before(async () => {
  assert.ok(BOT && BUILD_DIR && MODULES_DIR, 'TOPUP_BOT, TOPUP_BUILD_DIR and TOPUP_MODULES_DIR are set by ctest');
  dir = mkdtempSync(path.join(tmpdir(), 'topup-sandbox-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  config = writeConfig(dir, `127.0.0.1:${port}`);
  bot = spawn(BOT, ['sandbox', '--config', config], { env: cleanEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  bot.stdout.on('data', (chunk) => { botLog += chunk; });
  bot.stderr.on('data', (chunk) => { botLog += chunk; });
  botExit = new Promise((resolve) => bot.once('exit', (code, signal) => resolve({ code, signal })));
  await waitForHealth();

  browser = await chromium.launch({
    executablePath: onPath('chromium'),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: STEP_MS,
  });
  const context = await browser.newContext({ viewport: { width: 820, height: 1180 }, locale: 'ru-RU' });
  page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  page.setDefaultNavigationTimeout(STEP_MS);
});

after(async () => {
  await browser?.close().catch(() => {});
  if (bot && bot.exitCode === null && bot.signalCode === null) {
    bot.kill('SIGTERM');
    const stopped = await Promise.race([botExit, new Promise((r) => setTimeout(() => r(null), STEP_MS))]);
    if (stopped === null) bot.kill('SIGKILL');
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const botMessages = () => page.locator('.message.bot');
const lastBotMessage = () => botMessages().last();

// Waits until the newest bot message holds the text: every step below ends in one new message.
async function botSays(text) {
  try {
    await page.waitForFunction((expected) => {
      const all = document.querySelectorAll('.message.bot');
      return all.length > 0 && all[all.length - 1].textContent.includes(expected);
    }, text, { timeout: STEP_MS });
  } catch (error) {
    const last = await lastBotMessage().textContent().catch(() => '(none)');
    throw new Error(`the bot did not say "${text}"; its last message: ${last}\n${botLog}`, { cause: error });
  }
}

async function press(caption) {
  await lastBotMessage().getByRole('button', { name: caption, exact: true }).click();
}

async function send(text) {
  await page.getByRole('textbox', { name: 'Message' }).fill(text);
  await page.keyboard.press('Enter');
}

async function balanceIs(text) {
  await page.waitForFunction((expected) => document.getElementById('balance').textContent === expected, text,
    { timeout: STEP_MS });
}

// On a provider's page: press Pay, see the result, and go back to the chat.
async function payAndReturn() {
  await assertSandboxBanner();
  await page.getByRole('button', { name: 'Pay', exact: true }).click();
  await page.getByRole('heading', { name: 'Payment succeeded' }).waitFor();
  await assertSandboxBanner();
  await page.getByRole('link', { name: 'Back to the chat' }).click();
  await page.waitForURL(`${base}/sandbox/?chat=42`);
}

async function assertSandboxBanner() {
  const banner = page.locator('.sandbox-banner');
  await banner.waitFor();
  assert.match(await banner.textContent(), /SANDBOX[\s\S]*No real payments/);
}

test('tops up 300 through YooMoney and 500 through YooKassa, clicking through the pages', async () => {
  await page.goto(`${base}/sandbox/`);
  await assertSandboxBanner();
  await send('/start');
  await botSays('Ваш баланс: 0 ₽');
  await balanceIs('0 ₽');

  // YooMoney: a preset amount, then the quick-pay link.
  await press('💰 Пополнить баланс');
  await botSays('Выберите способ пополнения:');
  await press('👛 ЮMoney');
  await botSays('Выберите сумму пополнения:');
  await press('300 ₽');
  await botSays('Вы выбрали пополнение на 300 рублей.');
  await lastBotMessage().getByRole('link', { name: 'Пополнить' }).click();
  await page.waitForURL(/\/sandbox\/yoomoney\/quickpay\/confirm\.xml\?/);
  assert.equal((await page.locator('h1.amount').textContent()).trim(), '300 ₽');
  assert.equal(await page.locator('.description').textContent(), 'Пополнение баланса');
  await payAndReturn();
  await botSays('Баланс пополнен на 300 ₽.');
  await balanceIs('300 ₽');

  // YooKassa: a typed amount, then the checkout the payment's confirmation_url names.
  await page.getByRole('button', { name: '💰 Пополнить баланс', exact: true }).last().click();
  await botSays('Выберите способ пополнения:');
  await press('💳 ЮKassa');
  await botSays('Выберите сумму пополнения:');
  await press('💰 Ввести свою сумму');
  await botSays('Пожалуйста, введите сумму пополнения.');
  await send('500');
  await botSays('Вы выбрали пополнение на 500 рублей.');
  await lastBotMessage().getByRole('link', { name: '💳 Оплатить' }).click();
  await page.waitForURL(/\/sandbox\/yookassa\/pay\?id=/);
  assert.equal((await page.locator('h1.amount').textContent()).trim(), '500 ₽');
  await payAndReturn();
  await botSays('Баланс пополнен на 500 ₽.');
  await balanceIs('800 ₽');

  for (const text of ['Баланс пополнен на 300 ₽.', 'Баланс пополнен на 500 ₽.']) {
    assert.equal(await botMessages().filter({ hasText: text }).count(), 1, text);
  }
  await page.screenshot({ path: path.join(BUILD_DIR, 'sandbox-chat.png') });

  // Both credits are in the sandbox's real store, one per provider, and none in the bot's.
  const { stdout } = await promisify(execFile)(BOT, ['account', '--config', config, '--sandbox', '42'],
    { env: cleanEnv() });
  const account = JSON.parse(stdout);
  assert.equal(account.balance, 800);
  assert.deepEqual(account.payments.map((p) => [p.provider, p.amount]).sort(),
    [['yookassa', 500], ['yoomoney', 300]]);
  assert.deepEqual(readdirSync(dir).filter((name) => name.endsWith('.db')), ['sandbox.db'],
    'no topup.db, no dialogue.db');
});

test('tops up 100 in Telegram Stars, paying the invoice on the payment form', async () => {
  await page.goto(`${base}/sandbox/`);
  await page.getByRole('button', { name: '💰 Пополнить баланс', exact: true }).last().click();
  await botSays('Выберите способ пополнения:');
  await press('⭐ Telegram Stars');
  await botSays('Выберите сумму пополнения:');
  await press('100 ₽ · 56 ⭐');
  await botSays('Пополнение баланса на 100 ₽: 56 ⭐ по курсу 1,80 ₽ за звезду.');
  await lastBotMessage().getByRole('link', { name: 'Оплатить 56 ⭐' }).click();
  await page.waitForURL(/\/sandbox\/invoice\?chat=42&message=\d+$/);
  const invoice = page.url();
  assert.equal((await page.locator('h1.amount').textContent()).trim(), '56 ⭐');
  await payAndReturn();
  await botSays('Баланс пополнен на 100 ₽.');
  await balanceIs('900 ₽');

  // An invoice in the chat with the bot is paid once.
  await page.goto(invoice);
  await page.getByRole('heading', { name: 'This invoice is paid already' }).waitFor();
  const { stdout } = await promisify(execFile)(BOT, ['account', '--config', config, '--sandbox', '42'], { env: cleanEnv() });
  const stars = JSON.parse(stdout).payments.filter((p) => p.provider === 'stars');
  assert.equal(stars.length, 1);
  assert.equal(stars[0].amount, 100);
  assert.match(stars[0].provider_payment_id, /^sandbox-/);
});

test('refuses to serve anything but this machine', async () => {
  const open = writeConfig(dir, '0.0.0.0:0');
  const result = await new Promise((resolve) => {
    execFile(BOT, ['sandbox', '--config', open], { env: cleanEnv(), timeout: STEP_MS },
      (error, stdout, stderr) => resolve({ code: error?.code ?? 0, stderr }));
  });
  assert.equal(result.code, 1);
  assert.match(result.stderr, /sandbox serves this machine only: \[http\] listen '0\.0\.0\.0:0' is not a loopback address/);
});

// `run` on the sandbox's file: refused while the sandbox holds it, and for good once it stopped.
const runOnSandboxStore = () => new Promise((resolve) => {
  const file = writeConfig(dir, '127.0.0.1:0',
    `[store]\naccounts = "sqlite:${path.join(dir, 'sandbox.db')}"\n`);
  execFile(BOT, ['run', '--config', file],
    { env: { ...cleanEnv(), TELEGRAM_BOT_TOKEN: '123456:sandbox-Test' }, timeout: STEP_MS },
    (error, stdout, stderr) => resolve({ code: error?.code ?? 0, stderr }));
});

test('stops on SIGTERM while the chat page waits for events', async () => {
  const busy = await runOnSandboxStore();
  assert.equal(busy.code, 1, busy.stderr);
  assert.match(busy.stderr, /sandbox\.db': another process uses it: a running `topup-bot run` or `topup-bot sandbox`/);

  await page.goto(`${base}/sandbox/`);
  await botSays('Баланс пополнен на 100 ₽.');
  bot.kill('SIGTERM');
  const stopped = await Promise.race([botExit, new Promise((r) => setTimeout(() => r(null), STEP_MS))]);
  assert.deepEqual(stopped, { code: 0, signal: null }, botLog);

  const refused = await runOnSandboxStore();
  assert.equal(refused.code, 1, refused.stderr);
  assert.match(refused.stderr, /^topup-bot: account store: cannot open database '[^']*\/sandbox\.db': it is the sandbox's store: what it holds are the pretend payments of `topup-bot sandbox`, not real money/m);
  assert.doesNotMatch(refused.stderr, /ready on/);
});
