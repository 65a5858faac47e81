// Starts and stops what the end-to-end tests of topup-bot need: the bot itself, the Telegram Bot
// API emulator, the YooKassa emulator, a Bot API stub, and throw-away PostgreSQL and Redis servers,
// all on 127.0.0.1. Every wait is bounded.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { chown, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer as createHttpServer, request } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import TelegramServer from 'telegram-test-api';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this file through ctest (e2e.bot)`);
  return value;
}

export const paths = {
  bot: required('TOPUP_BOT'),
  emulator: join(required('TOPUP_BUILD_DIR'), 'bin', 'yookassa-emulator'),
  modules: process.env.TOPUP_MODULES_DIR ?? '',
};

// Polls `probe` until it returns something other than undefined/false, at most `timeout` ms.
export async function waitFor(what, probe, { timeout = 5000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}` +
        (last ? ` (last error: ${last.message})` : ''));
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Lets what the bot sends in the background arrive, before a check that nothing more came.
export function settle(ms = 300) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function tempDir(prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// The environment of a child: this process's, without the secrets the bot reads, plus `extra`.
function childEnv(extra) {
  const env = { ...process.env };
  for (const name of ['TELEGRAM_BOT_TOKEN', 'TELEGRAM_WEBHOOK_SECRET', 'YOOKASSA_SECRET_KEY',
    'YOOMONEY_SECRET_KEY']) {
    delete env[name];
  }
  return { ...env, ...extra };
}

// Children still running when the test process ends are killed, so none outlives a failed run.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// A child process whose output is kept in full.
class Child {
  constructor(file, args, env) {
    this.stdout = '';
    this.stderr = '';
    this.process = spawn(file, args, { env: childEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(this.process);
    this.process.stdout.setEncoding('utf8').on('data', (text) => { this.stdout += text; });
    this.process.stderr.setEncoding('utf8').on('data', (text) => { this.stderr += text; });
    this.exited = new Promise((resolve) => {
      this.process.once('error', (error) => {
        this.stderr += `\n[spawn failed: ${error.message}]`;
        running.delete(this.process);
        resolve({ code: null, signal: null });
      });
      this.process.once('close', (code, signal) => {
        running.delete(this.process);
        resolve({ code, signal });
      });
    });
    this.exit = undefined;
    this.exited.then((exit) => { this.exit = exit; });
  }

  // Waits for the exit, killing the child after `timeout` ms; resolves to {code, signal}.
  async wait(timeout) {
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve('late'), timeout);
    });
    const first = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (first !== 'late') return first;
    this.process.kill('SIGKILL');
    const exit = await this.exited;
    return { ...exit, timedOut: true };
  }

  async stop(timeout = 15000) {
    if (this.exit) return this.exit;
    this.process.kill('SIGTERM');
    return this.wait(timeout);
  }
}

// Runs a command to its end (at most `timeout` ms): {code, signal, stdout, stderr}.
export async function run(file, args, { env = {}, timeout = 15000 } = {}) {
  const child = new Child(file, args, env);
  const exit = await child.wait(timeout);
  return { ...exit, stdout: child.stdout, stderr: child.stderr };
}

export async function freePort() {
  const server = createNetServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const PG_BIN = '/usr/lib/postgresql/15/bin';

// Sends `name` to `pid`; false when the process is gone.
function signal(pid, name) {
  try {
    process.kill(pid, name);
    return true;
  } catch {
    return false;
  }
}

// The processes whose parent is `parent`, from /proc.
function childrenOf(parent) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // "pid (comm) state ppid ...": the name in parentheses may hold spaces.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) === parent) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The resident memory of process `pid` in bytes, from /proc (VmRSS).
export function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// The uid and gid of a local user, from /etc/passwd.
function localUser(name) {
  for (const line of readFileSync('/etc/passwd', 'utf8').split('\n')) {
    const [user, , uid, gid] = line.split(':');
    if (user === name) return { uid: Number(uid), gid: Number(gid) };
  }
  throw new Error(`running as root, the test server needs the ${name} user, which the ` +
    'postgresql-15 package creates');
}

// A throw-away PostgreSQL 15 server: a temporary directory, a free loopback port, a random
// password for TCP (trust only on its own socket directory), fsync and synchronous commit off.
// Its programs run as the postgres user when this process is root, since initdb refuses root.
// Stopped and removed by stop(), and at the latest when the test process exits.
export async function startPostgres() {
  const temp = await tempDir('topup-e2e-pg-');
  const owner = process.getuid() === 0 ? localUser('postgres') : undefined;
  const data = join(temp.dir, 'data');
  const serverLog = join(temp.dir, 'server.log');
  const asOwner = (program, args) => (owner
    ? ['/usr/sbin/runuser', ['-u', 'postgres', '--', join(PG_BIN, program), ...args]]
    : [join(PG_BIN, program), args]);
  const serverProgram = async (program, args) => {
    const result = await run(...asOwner(program, args), { timeout: 60000 });
    if (result.code !== 0) {
      const log = await readFile(serverLog, 'utf8').catch(() => '');
      throw new Error(`${program} exited ${result.code}: ${result.stdout}${result.stderr}` +
        (log ? `\n--- server log ---\n${log.slice(-4000)}` : ''));
    }
  };
  const password = randomBytes(16).toString('hex');
  let running = false;
  let frozen = [];
  const thaw = () => {
    for (const pid of frozen) signal(pid, 'SIGCONT');
    frozen = [];
  };
  const stopNow = () => {
    thaw();
    if (running) {
      spawnSync(...asOwner('pg_ctl', ['-D', data, '-m', 'immediate', '-w', 'stop']));
    }
    rmSync(temp.dir, { recursive: true, force: true });
  };
  process.on('exit', stopNow);
  try {
    if (owner) await chown(temp.dir, owner.uid, owner.gid);
    const passwordFile = join(temp.dir, 'password');
    await writeFile(passwordFile, `${password}\n`, { mode: 0o600 });
    if (owner) await chown(passwordFile, owner.uid, owner.gid);
    await serverProgram('initdb', ['-D', data, '-U', 'postgres', '-E', 'UTF8', '--locale=C.UTF-8',
      '--no-sync', '--auth-local=trust', '--auth-host=scram-sha-256', `--pwfile=${passwordFile}`]);
    let port;
    for (let attempt = 1; !running; ++attempt) {
      port = await freePort();
      // postgresql.auto.conf wins over postgresql.conf; nothing goes through pg_ctl's shell line.
      const conf = join(data, 'postgresql.auto.conf');
      await writeFile(conf, [`port = ${port}`, "listen_addresses = '127.0.0.1'",
        `unix_socket_directories = '${temp.dir}'`, 'fsync = off', 'synchronous_commit = off',
        'full_page_writes = off', ''].join('\n'));
      if (owner) await chown(conf, owner.uid, owner.gid);
      try {
        await serverProgram('pg_ctl', ['-D', data, '-l', serverLog, '-w', '-t', '60', 'start']);
        running = true;
      } catch (error) {
        if (attempt >= 3) throw error;  // else another process took the port meanwhile
      }
    }
    const env = { PGPASSWORD: password };
    const uri = (db = 'postgres') => `postgresql://postgres@127.0.0.1:${port}/${db}`;
    // Runs `sql` in `db`: its rows, each a list of the cells' text.
    const query = async (sql, db = 'postgres') => {
      const result = await run(join(PG_BIN, 'psql'), ['-X', '-q', '-A', '-t', '-F', '\t', '-v',
        'ON_ERROR_STOP=1', '-d', uri(db), '-c', sql], { env, timeout: 30000 });
      if (result.code !== 0) throw new Error(`psql exited ${result.code}: ${result.stderr}`);
      return result.stdout.split('\n').filter((line) => line !== '')
        .map((line) => line.split('\t'));
    };
    return {
      port,
      uri,
      // The environment that gives a client the password.
      env,
      query,
      // A new, empty database, for a test of its own.
      createDatabase: async (name) => {
        await query(`CREATE DATABASE ${name}`);
        return uri(name);
      },
      // Stops every process of the server with SIGSTOP (the postmaster first, so that it forks
      // none that would be missed), as a frozen machine or a network that drops every packet
      // looks to its clients: the kernel still takes connections and data, nothing answers.
      freeze: () => {
        const postmaster = Number(readFileSync(join(data, 'postmaster.pid'), 'utf8').split('\n')[0]);
        for (const pid of [postmaster, ...childrenOf(postmaster)]) {
          if (signal(pid, 'SIGSTOP')) frozen.push(pid);
        }
      },
      thaw,
      stop: async () => {
        thaw();
        if (running) {
          await serverProgram('pg_ctl', ['-D', data, '-m', 'fast', '-w', '-t', '60', 'stop']);
          running = false;
        }
        process.off('exit', stopNow);
        await temp.remove();
      },
    };
  } catch (error) {
    stopNow();
    process.off('exit', stopNow);
    throw error;
  }
}

// A throw-away redis-server: no persistence, a free loopback port, a temporary directory; a child
// of this process, so it goes with it. It may be frozen (SIGSTOP: it takes connections and
// answers nothing), and killed and started again on the same port.
export async function startRedis() {
  const temp = await tempDir('topup-e2e-redis-');
  const launch = async (port) => {
    const child = new Child('redis-server', ['--port', String(port), '--bind', '127.0.0.1',
      '--protected-mode', 'yes', '--save', '', '--appendonly', 'no', '--daemonize', 'no',
      '--dir', temp.dir], {});
    try {
      await waitFor('redis-server to listen', () => {
        if (child.exit) throw new Error(`redis-server exited: ${child.stdout}${child.stderr}`);
        return /Ready to accept connections/.test(child.stdout);
      }, { timeout: 10000 });
      return child;
    } catch (error) {
      await child.stop(5000);
      error.inUse = /Address already in use/.test(child.stdout);
      throw error;
    }
  };
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    let child;
    try {
      child = await launch(port);
    } catch (error) {
      if (attempt >= 3 || !error.inUse) {
        await temp.remove();
        throw error;
      }
      continue;
    }
    return {
      url: `redis://127.0.0.1:${port}`,
      freeze: () => child.process.kill('SIGSTOP'),
      thaw: () => child.process.kill('SIGCONT'),
      kill: async () => {
        child.process.kill('SIGKILL');
        await child.exited;
      },
      restart: async () => {
        child = await launch(port);
      },
      stop: async () => {
        child.process.kill('SIGCONT');
        await child.stop(5000);
        await temp.remove();
      },
    };
  }
}

// telegram-test-api needs a port of its own choosing (0 means its default, 9000): a free one is
// picked, and another if something took it in between.
export async function startTelegram() {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const server = new TelegramServer({ port, host: '127.0.0.1', storeTimeout: 60 });
    try {
      await server.start();
      return { server, url: server.config.apiURL, stop: () => server.stop() };
    } catch (error) {
      if (attempt >= 5 || error.code !== 'EADDRINUSE') throw error;
    }
  }
}

export async function postJson(url, body, headers = {}) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: response.status, text: await response.text() };
}

// Posts `body` on kept-alive connections (a storm through fetch costs the test four times the
// CPU); resolves to the HTTP status, or to the error that kept the post from being answered.
export function deliver(agent, url, type, body, extraHeaders = {}) {
  return new Promise((resolve) => {
    const headers = { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body),
      ...extraHeaders };
    const post = request(url, { method: 'POST', agent, headers }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
      response.on('error', (error) => resolve(`${error.message} (${error.code})`));
    });
    post.on('error', (error) => resolve(`${error.message} (${error.code})`));
    post.end(body);
  });
}

export async function postForm(url, form) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
  });
  return { status: response.status, text: await response.text() };
}

// The yookassa-emulator binary, with its control routes; every answer waits `delayMs`.
export async function startYooKassa({ shopId, secret, confirmationBase, delayMs = 0 }) {
  const child = new Child(paths.emulator, ['--port', '0', '--shop-id', String(shopId),
    '--secret', secret, '--confirmation-base', confirmationBase, '--delay-ms', String(delayMs)],
  {});
  const port = await waitFor('yookassa-emulator to listen', () => {
    if (child.exit) throw new Error(`yookassa-emulator exited: ${child.stderr}`);
    return child.stdout.match(/^listening on 127\.0\.0\.1:(\d+)$/m)?.[1];
  });
  const url = `http://127.0.0.1:${port}`;
  const control = async (path, method = 'POST') => {
    const response = await fetch(url + path, { method });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return JSON.parse(text);
  };
  return {
    url,
    apiUrl: `${url}/v3`,
    child,
    payments: () => control('/control/payments', 'GET'),
    succeed: (id) => control(`/control/succeed?id=${encodeURIComponent(id)}`),
    setStatus: (id, status, paid) =>
      control(`/control/status?id=${encodeURIComponent(id)}&status=${status}&paid=${paid}`),
    // Holds `payment` as the API would answer it (a fixture: created_at is now unless given).
    add: async (payment) => {
      const response = await postJson(`${url}/control/add`, payment);
      if (response.status !== 200) throw new Error(`add: ${response.status} ${response.text}`);
    },
    // The ids GET /v3/payments/{id} was asked for, in order.
    lookups: () => control('/control/lookups', 'GET'),
    stop: () => child.stop(5000),
  };
}

// A settings file for topup-bot; `telegram`, `http`, `yookassa`, `store`, `outbox`, `metrics`,
// `modules` and `config` entries are added to or override the defaults.
export function botSettings({ telegramUrl, yookassaUrl = 'http://127.0.0.1:9/v3', database,
  telegram = {}, http = {}, yookassa = {}, store = {}, config = {}, outbox = {}, log = 'debug',
  logFormat = 'text', metrics = {}, modules = {} }) {
  const moduleSettings = { ...(paths.modules ? { dir: paths.modules } : {}), ...modules };
  // Texts and lists of texts are written as JSON writes them, which TOML reads alike.
  const value = (v) => (typeof v === 'string' || Array.isArray(v) ? JSON.stringify(v) : String(v));
  const table = (name, entries) => [`[${name}]`,
    ...Object.entries(entries).map(([key, v]) => `${key} = ${value(v)}`), ''].join('\n');
  return [
    table('telegram', { api_url: telegramUrl, poll_timeout_seconds: 1, ...telegram }),
    table('http', { listen: '127.0.0.1:0', ...http }),
    table('yookassa', { api_url: yookassaUrl, timeout_seconds: 5, ...yookassa }),
    table('store', { accounts: `sqlite:${database}`, ...store }),
    Object.keys(outbox).length ? table('outbox', outbox) : '',
    table('metrics', { listen: '127.0.0.1:0', ...metrics }),
    Object.keys(moduleSettings).length ? table('modules', moduleSettings) : '',
    table('log', { level: log, format: logFormat }),
    table('config', {
      REDIRECT_LINK: 'https://t.me/topup_e2e_bot',
      YOOKASSA_ENABLE: true,
      YOOKASSA_SHOP_ID: 100500,
      YOOMONEY_ENABLE: true,
      YOOMONEY_ID: '4100118811223344',
      YOOMONEY_QUICKPAY_URL: 'https://yoomoney.ru',
      ...config,
    }),
  ].join('\n');
}

export async function writeSettings(dir, text, name = 'topup.toml') {
  const file = join(dir, name);
  await writeFile(file, text);
  return file;
}

// `topup-bot run --config FILE`, up to a 200 from /healthz.
export async function startBot(configFile, env) {
  const child = new Child(paths.bot, ['run', '--config', configFile], env);
  const bot = {
    child,
    configFile,
    log: () => child.stderr,
    stop: () => child.stop(15000),
    account: async (tgId) => {
      const result = await run(paths.bot, ['account', '--config', configFile, String(tgId)]);
      if (result.code !== 0) {
        throw new Error(`topup-bot account ${tgId} exited ${result.code}: ${result.stderr}`);
      }
      return { text: result.stdout.trim(), ...JSON.parse(result.stdout) };
    },
  };
  try {
    const port = await waitFor('the ready line of topup-bot', () => {
      if (child.exit) throw new Error(`topup-bot exited ${child.exit.code}`);
      return child.stderr.match(/topup-bot ready on http:\/\/127\.0\.0\.1:(\d+)/)?.[1];
    }, { timeout: 15000 });
    bot.url = `http://127.0.0.1:${port}`;
    // /metrics and the reasons of /readyz, on an address of their own unless [metrics] listen is
    // empty.
    const metricsPort = child.stderr.match(/Metrics, and the reasons of \/readyz, on http:\/\/127\.0\.0\.1:(\d+)\/metrics/)?.[1];
    bot.metricsUrl = metricsPort ? `http://127.0.0.1:${metricsPort}` : bot.url;
    await waitFor('GET /healthz to answer 200', async () =>
      (await fetch(`${bot.url}/healthz`)).status === 200, { timeout: 5000 });
  } catch (error) {
    await child.stop(5000);
    const tail = `\n--- topup-bot stderr ---\n${child.stderr}`;
    error.message += tail;
    error.stack += tail;
    throw error;
  }
  return bot;
}

// Runs `body`; on failure, the bot's log is added to the error so that the cause can be read.
export async function withLog(bot, body) {
  try {
    await body();
  } catch (error) {
    const log = bot?.log() ?? '(topup-bot was not started)';
    const tail = `\n--- topup-bot stderr (last 8000 characters) ---\n${log.slice(-8000)}`;
    // The reporter prints the stack, which holds the message as it was when thrown.
    if (error instanceof Error) {
      error.message += tail;
      error.stack += tail;
    }
    throw error;
  }
}

// One Telegram user in a private chat with the bot, through telegram-test-api's client routes.
// The bot's messages are read with the emulator's own /getUpdates (not TelegramClient's, which
// keeps polling after it times out and would swallow later messages).
export class ChatUser {
  constructor(telegram, token, { id, firstName }) {
    this.telegram = telegram;
    this.id = id;
    this.client = telegram.server.getClient(token, { userId: id, chatId: id, firstName,
      userName: firstName.toLowerCase() });
    this.inbox = [];
  }

  command(text) {
    return this.client.sendCommand(this.client.makeCommand(text));
  }

  say(text) {
    return this.client.sendMessage(this.client.makeMessage(text));
  }

  // Presses a button of the bot message `message`; the query carries this chat through it.
  press(data, message) {
    return this.client.sendCallback(this.client.makeCallbackQuery(data,
      { message: { message_id: message.id } }));
  }

  async fetch() {
    const response = await postJson(`${this.telegram.url}/getUpdates`,
      { token: this.client.botToken, chatId: this.id });
    for (const record of JSON.parse(response.text).result) {
      this.inbox.push({
        id: record.messageId,
        text: record.message.text,
        keyboard: record.message.reply_markup?.inline_keyboard,
        message: record.message,
      });
    }
  }

  // The bot's next message to this chat.
  async next(timeout = 5000) {
    await waitFor(`a bot message to chat ${this.id}`, async () => {
      if (this.inbox.length === 0) await this.fetch();
      return this.inbox.length > 0;
    }, { timeout });
    return this.inbox.shift();
  }

  // Every bot message that has arrived by now, taken from the inbox.
  async unread() {
    await this.fetch();
    return this.inbox.splice(0);
  }
}

// The SHA-1 a YooMoney HTTP notification is signed with; an absent field counts as "None".
export function yoomoneyHash(fields, secret) {
  const f = (name) => fields[name] ?? 'None';
  const text = [f('notification_type'), f('operation_id'), f('amount'), f('currency'),
    f('datetime'), f('sender'), f('codepro'), secret, f('label')].join('&');
  return createHash('sha1').update(text, 'utf8').digest('hex');
}

// A Bot API stand-in that records every call (with the time it came, in ms) and answers it as
// Telegram would; while `down` is set it answers sendMessage 502, as Telegram does when it fails,
// while `refuseToken` is set it answers every call 401, as Telegram does for a wrong token,
// `refuse[method]` = {error_code, description} refuses that method so, and `sendDelay` ms pass
// before each sendMessage is answered.
//
// getUpdates serves the updates that push() queued as Telegram serves a bot's: those whose
// update_id >= offset, a call with a higher offset confirming (dropping) the lower ones, an empty
// answer only after waiting up to the call's timeout for one, and a held call ended with 409 when
// another call comes (Telegram's answer to a second consumer). A refused call confirms nothing.
// Each call records the ids it was answered with (`delivered`), and `onDelivered(ids)` is told of
// them as they go; a held call ended by another is marked `conflict`. Like Telegram, it keeps the
// webhook setWebhook sets (`control.webhook`) until deleteWebhook, describes it to
// getWebhookInfo, and answers getUpdates 409 while it is set. With `control.deliverTo` =
// {url, secret} set, updates are posted to the bot's webhook instead of queued.
//
// It plays Telegram's side of payments in Stars too: sendInvoice keeps the invoice; checkout()
// is the user pressing Pay on it: a pre-checkout query that the bot must answer within
// `control.preCheckoutLimit` ms (10 s, Telegram's), or the payment is cancelled; an ok answer is
// followed by the user's successful_payment message (unless the checkout is told to lose it, as
// after a downtime longer than Telegram keeps updates) and the payment is listed by
// getStarTransactions. refundStarPayment, and refundElsewhere() (a refund the bot did not make),
// list the refund and send the refunded_payment message.
export async function startBotApiStub() {
  const calls = [];
  let nextMessageId = 1;
  const control = { down: false, refuseToken: false, refuse: {}, sendDelay: 0,
    onDelivered: undefined, webhook: '', deliverTo: undefined, preCheckoutLimit: 10000 };
  let queue = [];  // updates not yet confirmed, in the order pushed
  let held;  // the getUpdates call waiting for an update
  const reply = (response, status, body) => {
    response.writeHead(status, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(body));
  };
  const deliver = (poll) => {
    clearTimeout(poll.timer);
    const updates = queue.filter((u) => u.update_id >= poll.offset).slice(0, poll.limit);
    poll.call.delivered = updates.map((u) => u.update_id);
    reply(poll.response, 200, { ok: true, result: updates });
    if (updates.length > 0) control.onDelivered?.(poll.call.delivered);
  };
  const getUpdates = (call, response) => {
    if (held) {
      const ended = held;
      held = undefined;
      clearTimeout(ended.timer);
      ended.call.conflict = true;
      reply(ended.response, 409, { ok: false, error_code: 409, description:
        'Conflict: terminated by other getUpdates request; make sure that only one bot ' +
        'instance is running' });
    }
    const offset = Number(call.params.offset ?? 0);
    if (offset > 0) queue = queue.filter((u) => u.update_id >= offset);
    const limit = Math.min(Math.max(Number(call.params.limit ?? 100), 1), 100);
    const poll = { call, response, offset, limit };
    const timeout = Number(call.params.timeout ?? 0);
    if (timeout <= 0 || queue.some((u) => u.update_id >= offset)) {
      deliver(poll);
      return;
    }
    held = poll;
    poll.timer = setTimeout(() => {
      held = undefined;
      deliver(poll);
    }, timeout * 1000);
    // A poller that died or gave up no longer holds the call.
    response.once('close', () => {
      if (held === poll) {
        clearTimeout(poll.timer);
        held = undefined;
      }
    });
  };
  const push = (...updates) => {
    queue.push(...updates);
    if (held) {
      const poll = held;
      held = undefined;
      deliver(poll);
    }
  };
  // An update as Telegram sends it in the bot's mode: queued for getUpdates, or posted.
  const deliveryErrors = [];
  const send = (update) => {
    if (update.update_id === undefined) update.update_id = nextUpdateId++;
    if (!control.deliverTo) {
      push(update);
      return;
    }
    postJson(control.deliverTo.url, update,
      { 'X-Telegram-Bot-Api-Secret-Token': control.deliverTo.secret })
      .then((answer) => {
        if (answer.status !== 200) deliveryErrors.push(`update ${update.update_id}: ${answer.status}`);
      }, (error) => deliveryErrors.push(`update ${update.update_id}: ${error.message}`));
  };

  const invoices = new Map();  // by message id: { chat_id, params }
  const checkouts = new Map();  // by query id
  const transactions = [];  // getStarTransactions, oldest first
  const refunded = new Set();
  let nextUpdateId = 500000;
  let nextCharge = 1;
  const user = (id) => ({ id, is_bot: false, first_name: 'Ann' });
  const serviceMessage = (chat, from, field, payment) => ({
    update_id: nextUpdateId++,
    message: { message_id: nextMessageId++, date: Math.floor(Date.now() / 1000), from: user(from),
      chat: { id: chat, type: 'private' }, [field]: payment },
  });
  const total = (params) => params.prices.reduce((sum, price) => sum + price.amount, 0);
  const paymentOf = (charge) => transactions.find((t) => t.id === charge && t.source);
  const refund = (charge) => {
    const paid = paymentOf(charge);
    refunded.add(charge);
    transactions.push({ id: charge, amount: paid.amount, date: Math.floor(Date.now() / 1000),
      receiver: { type: 'user', user: paid.source.user } });
    send(serviceMessage(paid.source.user.id, paid.source.user.id, 'refunded_payment', {
      currency: 'XTR', total_amount: paid.amount, invoice_payload: paid.source.invoice_payload,
      telegram_payment_charge_id: charge }));
  };
  // Telegram's answer to a payment method; the refusals its documentation does not give are the
  // MTProto errors of the methods underneath.
  const payments = (method, params) => {
    if (method === 'sendInvoice') {
      const id = nextMessageId++;
      invoices.set(id, { chat_id: params.chat_id, params });
      return [200, { ok: true, result: { message_id: id, chat: { id: params.chat_id,
        type: 'private' }, invoice: { title: params.title, currency: params.currency,
        total_amount: total(params) } } }];
    }
    if (method === 'answerPreCheckoutQuery') {
      const checkout = checkouts.get(params.pre_checkout_query_id);
      if (!checkout || checkout.outcome) {
        return [400, { ok: false, error_code: 400, description: checkout?.outcome === 'cancelled'
          ? 'Bad Request: query is too old and response timeout expired or query ID is invalid'
          : 'Bad Request: QUERY_ID_INVALID' }];
      }
      const answered = Date.now() - checkout.asked;
      if (!params.ok) {
        checkout.settle({ outcome: 'declined', answered, error_message: params.error_message });
        return [200, { ok: true, result: true }];
      }
      const { chat_id: chat, params: invoice } = invoices.get(checkout.invoice);
      const charge = `stxE2E${nextCharge++}`;
      transactions.push({ id: charge, amount: total(invoice), date: Math.floor(Date.now() / 1000),
        source: { type: 'user', transaction_type: 'invoice_payment', user: user(checkout.from),
          invoice_payload: invoice.payload } });
      const message = serviceMessage(chat, checkout.from, 'successful_payment', {
        currency: invoice.currency, total_amount: total(invoice),
        invoice_payload: invoice.payload, telegram_payment_charge_id: charge,
        provider_payment_charge_id: '' });
      checkout.settle({ outcome: 'paid', answered, charge, message });
      if (!checkout.lose) send(message);
      return [200, { ok: true, result: true }];
    }
    if (method === 'refundStarPayment') {
      const paid = paymentOf(params.telegram_payment_charge_id);
      const refusal = !paid ? 'CHARGE_ID_INVALID'
        : paid.source.user.id !== params.user_id ? 'USER_ID_INVALID'
          : refunded.has(paid.id) ? 'CHARGE_ALREADY_REFUNDED' : undefined;
      if (refusal) return [400, { ok: false, error_code: 400, description: `Bad Request: ${refusal}` }];
      refund(paid.id);
      return [200, { ok: true, result: true }];
    }
    const offset = Number(params.offset ?? 0);
    const limit = Number(params.limit ?? 100);
    return [200, { ok: true, result: { transactions: transactions.slice(offset, offset + limit) } }];
  };

  const server = createHttpServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const method = request.url.match(/^\/bot[^/]+\/(\w+)$/)?.[1] ?? request.url;
      let params = {};
      try {
        params = body ? JSON.parse(body) : {};
      } catch {
        params = { unparsed: body };
      }
      const call = { method, params, contentType: request.headers['content-type'],
        at: Date.now() };
      calls.push(call);
      const refusal = control.refuseToken ? { error_code: 401, description: 'Unauthorized' }
        : control.refuse[method];
      if (refusal) {
        call.refused = true;
        reply(response, refusal.error_code, { ok: false, ...refusal });
        return;
      }
      if (method === 'getUpdates' && control.webhook) {
        call.refused = true;
        reply(response, 409, { ok: false, error_code: 409, description: 'Conflict: can\'t use ' +
          'getUpdates method while webhook is active; use deleteWebhook to delete the webhook ' +
          'first' });
        return;
      }
      if (method === 'getUpdates') {
        getUpdates(call, response);
        return;
      }
      if (method === 'setWebhook' || method === 'deleteWebhook') {
        const had = control.webhook;
        control.webhook = method === 'setWebhook' ? String(params.url ?? '') : '';
        reply(response, 200, { ok: true, result: true, description: method === 'setWebhook'
          ? 'Webhook was set' : had ? 'Webhook was deleted' : 'Webhook is already deleted' });
        return;
      }
      if (method === 'getWebhookInfo') {
        reply(response, 200, { ok: true, result: { url: control.webhook,
          has_custom_certificate: false, pending_update_count: queue.length } });
        return;
      }
      if (['sendInvoice', 'answerPreCheckoutQuery', 'refundStarPayment',
        'getStarTransactions'].includes(method)) {
        reply(response, ...payments(method, params));
        return;
      }
      if (control.down && method === 'sendMessage') {
        call.refused = true;
        reply(response, 502, { ok: false, error_code: 502, description: 'Bad Gateway' });
        return;
      }
      let result = true;
      if (method === 'sendMessage') {
        result = { message_id: nextMessageId++, date: Math.floor(Date.now() / 1000),
          chat: { id: params.chat_id, type: 'private' }, text: params.text };
      } else if (method === 'getMe') {
        result = { id: 666, is_bot: true, first_name: 'Stub', username: 'stub_bot' };
      }
      const delay = method === 'sendMessage' ? control.sendDelay : 0;
      setTimeout(() => reply(response, 200, { ok: true, result }), delay);
    });
  });
  // Node closes a kept-alive connection idle for 5 s, which a bot quiet for as long (as while its
  // dialogue store is down) may be reusing at that very moment; Telegram keeps them longer.
  server.keepAliveTimeout = 60000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    calls,
    control,
    find: (method) => calls.find((call) => call.method === method),
    // The messages Telegram took (not those refused or answered 502).
    sent: () => calls.filter((call) => call.method === 'sendMessage' && !call.refused),
    // Queues updates for getUpdates, and answers a held call with them.
    push,
    // An update as Telegram sends it now: queued, or posted to control.deliverTo.
    send,
    deliveryErrors,
    // The invoices the bot sent, oldest first: { message_id, chat_id, params }.
    invoices: () => [...invoices].map(([id, invoice]) => ({ message_id: id, ...invoice })),
    // The user `from` presses Pay on the invoice: resolves, once the bot answered or the limit
    // passed, to { outcome: 'paid' | 'declined' | 'cancelled', answered (ms after the query),
    // error_message, charge, message (the successful_payment update) }.
    checkout: (invoice, { from = invoice.chat_id, lose = false } = {}) => {
      const id = `pcq-e2e-${checkouts.size + 1}`;
      return new Promise((resolve) => {
        const checkout = { invoice: invoice.message_id, from, lose, asked: Date.now() };
        const timer = setTimeout(() => checkout.settle({ outcome: 'cancelled' }),
          control.preCheckoutLimit);
        checkout.settle = (result) => {
          clearTimeout(timer);
          checkout.outcome = result.outcome;
          resolve(result);
        };
        checkouts.set(id, checkout);
        send({ update_id: nextUpdateId++, pre_checkout_query: { id, from: user(from),
          currency: invoice.params.currency, total_amount: total(invoice.params),
          invoice_payload: invoice.params.payload } });
      });
    },
    refundElsewhere: refund,
    transactions,
    stop: () => new Promise((resolve) => {
      clearTimeout(held?.timer);
      held = undefined;
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// GET {url}/metrics read back: the value of each sample by its name and labels, as
// `name{a="1",b="2"}` with the labels in the order written. Throws on a line that is neither a
// comment nor a sample.
export async function scrape(url) {
  const response = await fetch(`${url}/metrics`);
  if (response.status !== 200) throw new Error(`GET /metrics answered ${response.status}`);
  const type = response.headers.get('content-type');
  if (!type.startsWith('text/plain; version=0.0.4')) throw new Error(`Content-Type ${type}`);
  const samples = new Map();
  for (const line of (await response.text()).split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const match = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$/);
    if (!match) throw new Error(`not a sample line: ${line}`);
    samples.set(match[1], Number(match[2]));
  }
  return samples;
}
