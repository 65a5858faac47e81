'use strict';
// Benchmark peer: the YooMoney notification webhook on fastify + better-sqlite3.
// One process, one SQLite connection; better-sqlite3 is synchronous, so each credit runs to its
// commit on the event loop, which is how that library is meant to be used.

const { parseArgs } = require('node:util');
const Database = require('better-sqlite3');
const Fastify = require('fastify');
const formbody = require('@fastify/formbody');
const { signatureValid, parseCredit } = require('./yoomoney_form');

const { values: args } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '8080' },
    db: { type: 'string', default: 'peer.db' },
    secret: { type: 'string' },
    synchronous: { type: 'string', default: 'FULL' },
  },
});

const secret = args.secret ?? process.env.YOOMONEY_SECRET_KEY;
if (!secret) {
  console.error('fastify_peer: no secret: pass --secret or set YOOMONEY_SECRET_KEY');
  process.exit(2);
}
const synchronous = args.synchronous.toUpperCase();
if (synchronous !== 'FULL' && synchronous !== 'NORMAL') {
  console.error(`fastify_peer: --synchronous must be FULL or NORMAL, not ${args.synchronous}`);
  process.exit(2);
}

const db = new Database(args.db);
db.pragma('journal_mode = WAL');
db.pragma(`synchronous = ${synchronous}`);
db.pragma('busy_timeout = 5000');
// This SQLite build defaults WAL connections to NORMAL; make sure the setting took.
const SYNC_CODES = { NORMAL: 1, FULL: 2 };
if (db.pragma('synchronous', { simple: true }) !== SYNC_CODES[synchronous] ||
    db.pragma('journal_mode', { simple: true }) !== 'wal') {
  console.error('fastify_peer: the database did not take WAL and the synchronous setting');
  process.exit(1);
}
db.exec(`
  CREATE TABLE IF NOT EXISTS accounts (
    tg_id INTEGER PRIMARY KEY,
    balance_kopecks INTEGER NOT NULL DEFAULT 0
  );
  CREATE TABLE IF NOT EXISTS payments (
    id INTEGER PRIMARY KEY,
    tg_id INTEGER NOT NULL,
    amount_kopecks INTEGER NOT NULL,
    provider TEXT NOT NULL,
    provider_payment_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (provider, provider_payment_id)
  );
`);
const insertPayment = db.prepare(`
  INSERT INTO payments (tg_id, amount_kopecks, provider, provider_payment_id, created_at)
  VALUES (?, ?, 'yoomoney', ?, ?)
  ON CONFLICT (provider, provider_payment_id) DO NOTHING`);
const creditAccount = db.prepare(`
  INSERT INTO accounts (tg_id, balance_kopecks) VALUES (?, ?)
  ON CONFLICT (tg_id) DO UPDATE SET balance_kopecks = balance_kopecks + excluded.balance_kopecks`);
// Record and credit in one transaction; a known operation_id changes nothing.
const creditPayment = db.transaction((userId, kopecks, operationId) => {
  const { changes } = insertPayment.run(userId, kopecks, operationId, new Date().toISOString());
  if (changes === 1) creditAccount.run(userId, kopecks);
  return changes === 1;
});

// Same body limit as the bot's webhook server; no request log.
const app = Fastify({ logger: false, bodyLimit: 65536 });
app.register(formbody);

app.get('/healthz', async (_request, reply) => reply.code(200).send('ok'));

app.post('/webhooks/yoomoney', async (request, reply) => {
  const form = request.body ?? {};
  if (!signatureValid(form, secret)) return reply.code(400).send();
  const credit = parseCredit(form);
  if (credit === null) return reply.code(400).send();

  creditPayment.immediate(credit.userId, credit.kopecks, credit.operationId);
  return reply.code(200).send();
});

const shutdown = () => {
  app.close().finally(() => {
    db.close();
    process.exit(0);
  });
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

app.listen({ host: args.host, port: Number(args.port) }).then(
  () => console.error(
    `fastify_peer: listening on ${args.host}:${args.port}, synchronous=${synchronous}`),
  (err) => {
    console.error(`fastify_peer: cannot listen: ${err.message}`);
    process.exit(1);
  });
