'use strict';
// The YooMoney notification checks both fastify peers make: the signature, then the fields the
// credit needs.

const crypto = require('node:crypto');

const HASH_FIELDS = ['notification_type', 'operation_id', 'amount', 'currency', 'datetime',
  'sender', 'codepro'];
const INT_RE = /^\s*[+-]?\d+\s*$/;
const FLOAT_RE = /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/;
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

// First value of a field; undefined when absent (a repeated field parses to an array).
function field(form, name) {
  const v = form[name];
  return Array.isArray(v) ? v[0] : v;
}

function signatureValid(form, secret) {
  const got = field(form, 'sha1_hash');
  if (got === undefined) return false;
  const part = (name) => field(form, name) ?? 'None';
  const text = [...HASH_FIELDS.map(part), secret, part('label')].join('&');
  const expected = Buffer.from(crypto.createHash('sha1').update(text, 'utf8').digest('hex'));
  const given = Buffer.from(got, 'utf8');
  return given.length === expected.length && crypto.timingSafeEqual(given, expected);
}

// Python's round(): halves go to the even neighbour.
function roundHalfEven(x) {
  const r = Math.round(x);
  return Math.abs(x % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

// { userId (BigInt), kopecks, operationId }, or null when a value is missing or does not convert.
function parseCredit(form) {
  const label = field(form, 'label');
  const withdraw = field(form, 'withdraw_amount');
  const operationId = field(form, 'operation_id');
  // Nothing to key the credit on without an operation_id.
  if (operationId === undefined || label === undefined || withdraw === undefined ||
      !INT_RE.test(label) || !FLOAT_RE.test(withdraw)) {
    return null;
  }
  const userId = BigInt(label.trim());
  const amount = Number(withdraw);
  if (userId < INT64_MIN || userId > INT64_MAX || !Number.isFinite(amount)) return null;
  const kopecks = roundHalfEven(amount * 100);
  if (!Number.isSafeInteger(kopecks)) return null;
  return { userId, kopecks, operationId };
}

module.exports = { signatureValid, parseCredit };
