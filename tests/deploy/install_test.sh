#!/usr/bin/env bash
# The install into a temporary prefix: exactly the bot's files, a systemd unit that
# systemd-analyze verifies without a word, and a binary that, moved elsewhere with its tree and
# with the build tree out of its sight, loads its host library and modules from where it is.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"

modules=$(cd "$tmp/prefix/lib/topup-bot/modules" && find . -type f | sort | tr '\n' ' ')
[ "$modules" = "./handlers/payments/molvane.so ./handlers/payments/tavrix.so " ] ||
  fail "the installed modules are: $modules (a test module must never be installed)"
[ -z "$(find "$tmp/prefix" -path '*test*' -o -name 'yookassa-emulator')" ] ||
  fail "a test file was installed: $(find "$tmp/prefix" -path '*test*')"

unit="$tmp/prefix/lib/systemd/system/topup-bot.service"
grep -qx "ExecStart=$tmp/prefix/bin/topup-bot run --config /etc/topup-bot/topup.toml" "$unit" ||
  fail "the unit does not start the installed binary: $(grep ExecStart= "$unit")"
grep -qx 'Type=notify' "$unit" || fail "the unit is not of Type=notify"
said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify failed: $said"
[ -z "$said" ] || fail "systemd-analyze verify said: $said"

mv "$tmp/prefix" "$tmp/moved"
cat >"$tmp/topup.toml" <<TOML
[store]
accounts = "sqlite:accounts.db"
dialogue = "memory"
[config]
REDIRECT_LINK = "https://t.me/install_test_bot"
YOOKASSA_ENABLE = false
YOOKASSA_SHOP_ID = 0
YOOKASSA_SECRET_KEY = ""
YOOMONEY_ENABLE = false
YOOMONEY_ID = ""
YOOMONEY_SECRET_KEY = ""
TOML
# LD_DEBUG=files: the dynamic loader names every file it loads, and who asked for it.
if ! env -u TOPUP_MODULES_DIR TELEGRAM_BOT_TOKEN=1:install-test LD_DEBUG=files \
  "$tmp/moved/bin/topup-bot" check-config --config "$tmp/topup.toml" >"$tmp/out" 2>"$tmp/loads"; then
  fail "check-config of the installed binary failed: $(cat "$tmp/out")"
fi
grep -q 'settings and modules are fine' "$tmp/out" || fail "check-config said: $(cat "$tmp/out")"
grep -Eq "needed by .*topup-bot" "$tmp/loads" || fail "LD_DEBUG said nothing"
for file in lib/topup-bot/libtopup_host.so lib/topup-bot/modules/handlers/payments/tavrix.so \
  lib/topup-bot/modules/handlers/payments/molvane.so; do
  grep -Eq "calling init: $tmp/moved/(bin/\.\./)?$file\$" "$tmp/loads" ||
    fail "$file was not loaded from the moved tree"
done
if grep -F "$build" "$tmp/loads" >/dev/null; then
  fail "the installed binary loaded from the build tree: $(grep -F "$build" "$tmp/loads" | head -3)"
fi
echo "installed, verified, moved and loaded from $tmp/moved"
