#!/usr/bin/env bash
# The install into a temporary prefix: exactly the bot's files, two systemd units (the plain one and
# the template) that systemd-analyze verifies without a word, and a binary that, moved elsewhere
# with its tree and with the build tree out of its sight, loads its host library and modules from
# where it is, with units that topup-bot-link-units points at the moved tree.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"

modules=$(cd "$tmp/prefix/lib/topup-bot/modules" && find . -type f | sort | tr '\n' ' ')
[ "$modules" = "./handlers/payments/molvane.so ./handlers/payments/stars.so ./handlers/payments/tavrix.so " ] ||
  fail "the installed modules are: $modules (a test module must never be installed)"
[ -z "$(find "$tmp/prefix" -path '*test*' -o -name 'yookassa-emulator')" ] ||
  fail "a test file was installed: $(find "$tmp/prefix" -path '*test*')"
# What only the Debian package carries stays out of a tree.
[ -z "$(find "$tmp/prefix" -name 'topup.toml' -o -path '*sysusers.d*' -o -path '*tmpfiles.d*')" ] ||
  fail "the package's own files were installed into the tree"
[ -f "$tmp/prefix/share/doc/topup-bot/README.md" ] || fail "no README in share/doc/topup-bot"

# Each unit starts the binary where it is, verified as systemd reads it.
verify_units() {
  local tree=$1
  for unit in topup-bot.service topup-bot@.service; do
    local file="$tree/lib/systemd/system/$unit"
    grep -qx "ExecStart=$tree/bin/topup-bot run --config \${TOPUP_CONFIG}" "$file" ||
      fail "$unit does not start the binary of $tree: $(grep ExecStart= "$file")"
    grep -qx 'Type=notify' "$file" || fail "$unit is not of Type=notify"
    local said
    said=$(systemd-analyze verify "$file" 2>&1) || fail "systemd-analyze verify $unit failed: $said"
    [ -z "$said" ] || fail "systemd-analyze verify $unit said: $said"
  done
}
verify_units "$tmp/prefix"
unit="$tmp/prefix/lib/systemd/system/topup-bot.service"
template="$tmp/prefix/lib/systemd/system/topup-bot@.service"
grep -qx 'Environment=TOPUP_CONFIG=/etc/topup-bot/topup.toml' "$unit" ||
  fail "topup-bot.service does not run /etc/topup-bot/topup.toml"
grep -qx 'Environment=TOPUP_CONFIG=/etc/topup-bot/%i.toml' "$template" ||
  fail "topup-bot@.service does not run one settings file per instance"
grep -qx 'EnvironmentFile=-/etc/topup-bot/%i.env' "$template" ||
  fail "an instance of topup-bot@.service reads no environment file of its own"
# The environment file's comment names every secret the bot reads from the environment.
for secret in TELEGRAM_BOT_TOKEN TELEGRAM_WEBHOOK_SECRET YOOKASSA_SECRET_KEY YOOMONEY_SECRET_KEY \
  PGPASSWORD TOPUP_HTTP_LISTEN TOPUP_METRICS_LISTEN; do
  grep -q "^#.*\b$secret\b" "$unit" || fail "the unit's comment does not name $secret"
done

mv "$tmp/prefix" "$tmp/moved"
"$tmp/moved/sbin/topup-bot-link-units" --render-only
verify_units "$tmp/moved"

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
echo "installed, verified, moved, relinked and loaded from $tmp/moved"
