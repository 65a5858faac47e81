#!/usr/bin/env bash
# Starts the bot with the given settings file (made from topup.example.toml when it is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-topup.toml}
bin=build/bin/topup-bot
if [ ! -x "$bin" ]; then
  echo "run: $bin is not built yet; the host executable does not exist in this version" >&2
  exit 1
fi
if [ ! -f "$config" ]; then
  cp topup.example.toml "$config"
  echo "run: wrote $config from topup.example.toml; edit it to set your shop and wallet" >&2
fi
exec "$bin" run --config "$config"
