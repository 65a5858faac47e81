#!/usr/bin/env bash
# Starts the bot with the given settings file (made from topup.example.toml when it is missing).
# Without a Telegram token (TELEGRAM_BOT_TOKEN unset or empty) it starts the sandbox instead: the
# chat and both payment providers emulated, on this machine only, for a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-topup.toml}
bin=build/bin/topup-bot
if [ ! -x "$bin" ]; then
  echo "run: $bin is not built yet: run make run (or make build) from $(pwd)" >&2
  exit 1
fi
if [ ! -f "$config" ]; then
  cp topup.example.toml "$config"
  echo "run: wrote $config from topup.example.toml; edit it to set your shop and wallet" >&2
fi
if [ -z "${TELEGRAM_BOT_TOKEN:-}" ]; then
  echo "run: TELEGRAM_BOT_TOKEN is not set, so this starts the sandbox (no real payments);" \
    "set it to run the real bot" >&2
  exec "$bin" sandbox --config "$config"
fi
exec "$bin" run --config "$config"
