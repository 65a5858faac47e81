#!/usr/bin/env bash
# The Debian package of `make deb`, made from this build: lintian finds no error in it, its
# Depends are runtime libraries only and the ones setup.sh installs for running a tree, it holds
# the files a Debian system looks for where it looks, and unpacked into a throw-away root its
# sysusers and tmpfiles snippets make the user and the state directory, its units verify, and its
# binary checks the settings it installs, loading itself from that root.
# Usage: deb_test.sh BUILD_DIR SETUP_SCRIPT
set -euo pipefail
build=$1
setup=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -20 "$tmp/cpack.log")"
debs=("$tmp"/out/topup-bot_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no one package: ${debs[*]}"
deb=${debs[0]}

# Errors fail; warnings (a missing manual page, systemctl in a maintainer script) are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1; then
  fail "lintian: $(grep -v 'running with root privileges' "$tmp/lintian")"
fi
grep '^[EW]:' "$tmp/lintian" || true

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *-dev*) fail "Depends names a development package: $depends" ;; esac
# The libraries of Depends (an alternative's packages are the maintainer scripts' tools).
libraries=$(echo "$depends" | tr ',' '\n' | grep -v '|' | sed 's/ *(.*//; s/^ *//' | sort)
runtime=$(bash "$setup" --list runtime | sort)
[ "$libraries" = "$runtime" ] ||
  fail "dpkg-shlibdeps and setup.sh's runtime list differ: $(diff <(echo "$libraries") \
<(echo "$runtime") | grep '^[<>]' | tr '\n' ' ') (< Depends, > setup.sh)"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$tmp/files"
for file in /usr/bin/topup-bot /usr/lib/topup-bot/libtopup_host.so \
  /usr/lib/topup-bot/modules/handlers/payments/tavrix.so \
  /usr/lib/topup-bot/modules/handlers/payments/molvane.so \
  /usr/lib/topup-bot/modules/handlers/payments/stars.so \
  /lib/systemd/system/topup-bot.service /lib/systemd/system/topup-bot@.service \
  /etc/topup-bot/topup.toml /usr/lib/sysusers.d/topup-bot.conf /usr/lib/tmpfiles.d/topup-bot.conf \
  /usr/share/doc/topup-bot/README.md /usr/share/doc/topup-bot/changelog.gz \
  /usr/share/doc/topup-bot/copyright; do
  grep -qx "$file" "$tmp/files" || fail "the package has no $file"
done
if grep -E '^/usr/lib/systemd|/sbin/|test' "$tmp/files"; then
  fail "the package holds a tree's own file or a test's"
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/topup-bot/topup.toml ||
  fail "/etc/topup-bot/topup.toml is not a conffile"

root=$tmp/root
dpkg -x "$deb" "$root"
mkdir -p "$root/etc"
touch "$root/etc/passwd" "$root/etc/group"
systemd-sysusers --root="$root" topup-bot.conf 2>"$tmp/sysusers" ||
  fail "systemd-sysusers: $(cat "$tmp/sysusers")"
grep -q '^topup-bot:x:[0-9]*:[0-9]*:.*:/var/lib/topup-bot:/usr/sbin/nologin$' "$root/etc/passwd" ||
  fail "no system user topup-bot: $(cat "$root/etc/passwd")"
systemd-tmpfiles --root="$root" --create topup-bot.conf 2>"$tmp/tmpfiles" ||
  fail "systemd-tmpfiles: $(cat "$tmp/tmpfiles")"
uid=$(cut -d: -f3 "$root/etc/passwd")
[ "$(stat -c '%u %a' "$root/var/lib/topup-bot")" = "$uid 750" ] ||
  fail "/var/lib/topup-bot is $(stat -c '%u %a' "$root/var/lib/topup-bot"), not topup-bot's 0750"

# systemd-analyze finds nothing of systemd in the root: each unit is verified here, its binary
# the unpacked one.
for unit in topup-bot.service topup-bot@.service; do
  grep -qx 'ExecStart=/usr/bin/topup-bot run --config ${TOPUP_CONFIG}' "$root/lib/systemd/system/$unit" ||
    fail "$unit does not start /usr/bin/topup-bot"
  mkdir -p "$tmp/units"
  sed "s|^ExecStart=/usr/bin/topup-bot |ExecStart=$root/usr/bin/topup-bot |" \
    "$root/lib/systemd/system/$unit" >"$tmp/units/$unit"
  said=$(systemd-analyze verify "$tmp/units/$unit" 2>&1) || fail "verify $unit failed: $said"
  [ -z "$said" ] || fail "systemd-analyze verify $unit said: $said"
done

# The installed settings, their state directory the root's: check-config looks at the stores'
# folder, which is the root's /var/lib/topup-bot.
sed "s|/var/lib/topup-bot/|$root/var/lib/topup-bot/|g" "$root/etc/topup-bot/topup.toml" \
  >"$tmp/topup.toml"
grep -q "accounts = \"sqlite:$root/var/lib/topup-bot/" "$tmp/topup.toml" ||
  fail "the package's settings keep the accounts elsewhere than /var/lib/topup-bot"
if ! env -u TOPUP_MODULES_DIR TELEGRAM_BOT_TOKEN=1:deb-test LD_DEBUG=files \
  "$root/usr/bin/topup-bot" check-config --config "$tmp/topup.toml" >"$tmp/said" 2>"$tmp/loads"; then
  fail "check-config of the package's binary failed: $(cat "$tmp/said")"
fi
grep -q "settings and modules are fine" "$tmp/said" || fail "check-config said: $(cat "$tmp/said")"
for file in usr/lib/topup-bot/libtopup_host.so usr/lib/topup-bot/modules/handlers/payments/tavrix.so \
  usr/lib/topup-bot/modules/handlers/payments/molvane.so; do
  grep -Eq "calling init: $root/usr/(bin/\.\./)?${file#usr/}\$" "$tmp/loads" ||
    fail "$file was not loaded from the unpacked package"
done
echo "packaged $(basename "$deb"), lintian-clean, unpacked into $root and checked"
