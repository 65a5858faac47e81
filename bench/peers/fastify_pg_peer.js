'use strict';
// Benchmark peer: the YooMoney notification webhook on fastify + pg (node-postgres).
// One process; pg's Pool with its defaults (at most 10 connections). Each notification is one
// transaction on a connection of the pool: insert the payment or nothing (its key is unique),
// credit the account only if the payment was inserted, commit, answer 200.

const { parseArgs } = require('node:util');
const Fastify = require('fastify');
const formbody = require('@fastify/formbody');
const { Pool } = require('pg');
const { signatureValid, parseCredit } = require('./yoomoney_form');

const { values: args } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '8080' },
    dsn: { type: 'string' },
    secret: { type: 'string' },
  },
});

const secret = args.secret ?? process.env.YOOMONEY_SECRET_KEY;
if (!secret || !args.dsn) {
  console.error('fastify_pg_peer: pass --dsn postgresql://... and --secret (or set ' +
                'YOOMONEY_SECRET_KEY)');
  process.exit(2);
}

const SCHEMA = `
  CREATE TABLE IF NOT EXISTS accounts (
    tg_id bigint PRIMARY KEY,
    balance_kopecks bigint NOT NULL DEFAULT 0
  );
  CREATE TABLE IF NOT EXISTS payments (
    id bigserial PRIMARY KEY,
    tg_id bigint NOT NULL,
    amount_kopecks bigint NOT NULL,
    provider text NOT NULL,
    provider_payment_id text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (provider, provider_payment_id)
  );`;
// Named, so that each connection prepares them once.
const INSERT_PAYMENT = {
  name: 'insert-payment',
  text: `INSERT INTO payments (tg_id, amount_kopecks, provider, provider_payment_id)
         VALUES ($1, $2, 'yoomoney', $3)
         ON CONFLICT (provider, provider_payment_id) DO NOTHING`,
};
const CREDIT_ACCOUNT = {
  name: 'credit-account',
  text: `INSERT INTO accounts (tg_id, balance_kopecks) VALUES ($1, $2)
         ON CONFLICT (tg_id) DO UPDATE
         SET balance_kopecks = accounts.balance_kopecks + excluded.balance_kopecks`,
};

// The password comes from PGPASSWORD (or a password file), as libpq's would.
const pool = new Pool({ connectionString: args.dsn });

// Records and credits in one transaction; a known operation_id changes nothing.
async function creditPayment(userId, kopecks, operationId) {
  const client = await pool.connect();
  try {
    await client.query('BEGIN');
    const { rowCount } = await client.query({ ...INSERT_PAYMENT,
      values: [userId, kopecks, operationId] });
    if (rowCount === 1) await client.query({ ...CREDIT_ACCOUNT, values: [userId, kopecks] });
    await client.query('COMMIT');
    return rowCount === 1;
  } catch (err) {
    await client.query('ROLLBACK');
    throw err;
  } finally {
    client.release();
  }
}

// Same body limit as the bot's webhook server; no request log.
const app = Fastify({ logger: false, bodyLimit: 65536 });
app.register(formbody);

app.get('/healthz', async (_request, reply) => reply.code(200).send('ok'));

app.post('/webhooks/yoomoney', async (request, reply) => {
  const form = request.body ?? {};
  if (!signatureValid(form, secret)) return reply.code(400).send();
  const credit = parseCredit(form);
  if (credit === null) return reply.code(400).send();

  await creditPayment(credit.userId.toString(), credit.kopecks, credit.operationId);
  return reply.code(200).send();
});

const shutdown = () => {
  app.close().finally(() => pool.end().finally(() => process.exit(0)));
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

pool.query(SCHEMA)
  .then(() => app.listen({ host: args.host, port: Number(args.port) }))
  .then(
    () => console.error(`fastify_pg_peer: listening on ${args.host}:${args.port}`),
    (err) => {
      console.error(`fastify_pg_peer: cannot start: ${err.message}`);
      process.exit(1);
    });
