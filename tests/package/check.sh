#!/usr/bin/env bash
# Builds the Debian package and checks it: its files with their modes and owners, its conffile,
# its dependencies against the libraries the binary loads, lintian, the unit (systemd-analyze),
# an install, an upgrade over a changed configuration and a purge with dpkg into a root of its
# own, and the packaged binary under a service manager of the test's own against the real broker
# and the PBX simulator (when TELQUIST_AMQP_URL names a broker, as scripts/test sets it).
#
#   tests/package/check.sh [PBXSIM]        (PBXSIM: build/release/pbxsim by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
pbxsim=${1:-$root/build/release/pbxsim}

work=$(mktemp -d /tmp/telquist-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "package check: $*" >&2; failures=$((failures + 1)); }
same() {  # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected
$2
got
$3"
}

deb=$(scripts/package "$work/out" | tail -n 1)
version=$(build/release/telquist --version)
version=${version#v}
version=${version//-/\~}
same "file name" "telquist_${version}_amd64.deb" "$(basename "$deb")"
field() { dpkg-deb --field "$deb" "$1"; }
same "package" telquist "$(field Package)"
same "version" "$version" "$(field Version)"
same "architecture" amd64 "$(field Architecture)"

# Every file, with its mode and owner; nothing more.
same "contents" "-rw-r----- root/root ./etc/kelvor-telquist/config.yml
-rw-r--r-- root/root ./lib/systemd/system/telquist.service
-rwxr-xr-x root/root ./usr/bin/telquist
-rwxr-xr-x root/root ./usr/bin/telquist-board
-rw-r--r-- root/root ./usr/share/doc/telquist/README.Debian
-rw-r--r-- root/root ./usr/share/doc/telquist/asyncapi.yaml
-rw-r--r-- root/root ./usr/share/doc/telquist/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/telquist/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/telquist
-rw-r--r-- root/root ./usr/share/man/man1/telquist-board.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/telquist.8.gz" \
  "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)"
dpkg-deb --control "$deb" "$work/control"
same "conffiles" /etc/kelvor-telquist/config.yml "$(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "$script is missing or not executable"
done

dpkg-deb --extract "$deb" "$work/tree"
binary=$work/tree/usr/bin/telquist
same "packaged binary's version" "$(build/release/telquist --version)" "$("$binary" --version)"

# Depends names the package of every shared library the binary loads, and adduser for postinst.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
grep -qx adduser <<<"$depends" || fail "Depends lacks adduser: $(field Depends)"
while read -r library; do
  owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1) ||
    owner=""
  [[ -z "$owner" ]] && owner=$(dpkg -S "$library" | head -n 1 | cut -d: -f1)
  grep -qx "$owner" <<<"$depends" || fail "Depends lacks $owner (for $library)"
done < <(ldd "$binary" "$work/tree/usr/bin/telquist-board" | awk '$3 ~ /^\// { print $3 }' | sort -u)
same "packaged board's help" "$(build/release/telquist-board --help)" \
  "$("$work/tree/usr/bin/telquist-board" --help)"

# The man pages render without a complaint.
for page in man8/telquist.8.gz man1/telquist-board.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$work/tree/usr/share/man/$page" 2>&1 >/dev/null ||
    true)
  same "$page warnings" "" "$warnings"
done
# The man page covers every key the service reads: each declared key of the configuration
# (the packaged file and the keys that take a default) appears in it.
manual=$(MANWIDTH=1000 man -l "$work/tree/usr/share/man/man8/telquist.8.gz" 2>/dev/null)
for key in rabbitmq-broker.url rabbitmq-broker.entry-point rabbitmq-broker.publish-target \
  declare-passive exclusive prefetch-count declare-args binding message-ttl asterisk \
  asterisk.resync host port username password devices phone-number fullname location-id \
  location-type type location concession network plaza instance send-interval password-file \
  rabbitmq-broker.tls ca-file cert-file key-file server-name; do
  grep -qw -- "$key" <<<"$manual" || fail "the man page does not name the key $key"
done
# The help names the log formats.
help=$(build/release/telquist --help)
grep -q -- "--log-format FORMAT .*console, or json for one JSON object per line" <<<"$help" ||
  fail "--help does not list the log formats: $help"

# lintian: no error and no warning that the package does not override with its reason, and
# the binaries built with Debian's hardening flags (fortified functions, stack protector).
if ! lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1); then
  fail "lintian:
$lintian_out"
fi
if grep -q "hardening" <<<"$(lintian --tag-display-limit 0 -I "$deb" 2>&1)"; then
  fail "lintian names missing hardening: $(lintian -I "$deb" 2>&1 | grep hardening)"
fi
for program in telquist telquist-board; do
  symbols=$(objdump -T "$work/tree/usr/bin/$program")
  grep -qw "__stack_chk_fail" <<<"$symbols" || fail "$program: built without a stack protector"
  grep -qE " __[a-z0-9_]+_chk$" <<<"$symbols" || fail "$program: built without fortified functions"
done

# The unit as the service manager reads it, pointed at the packaged binary.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/telquist|ExecStart=$binary|" \
    "$work/tree/lib/systemd/system/telquist.service" >"$work/telquist.service"
  if ! verify=$(systemd-analyze verify --man=no "$work/telquist.service" 2>&1); then
    fail "systemd-analyze verify:
$verify"
  fi
  for setting in Type=notify Restart=on-failure WatchdogSec=30s User=telquist NoNewPrivileges=yes \
    ProtectSystem=strict PrivateTmp=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
    CapabilityBoundingSet= MemoryMax=256M TasksMax=16 \
    LoadCredential=broker-password:/etc/kelvor-telquist/credentials/broker-password \
    LoadCredential=ami-password:/etc/kelvor-telquist/credentials/ami-password; do
    grep -qx "$setting" "$work/telquist.service" || fail "unit: no $setting"
  done
  # SIGHUP is ignored by the service: a reload the unit offered would do nothing.
  ! grep -q "^ExecReload=" "$work/telquist.service" || fail "unit: ExecReload= for a service that ignores SIGHUP"
fi

# Install, upgrade over a changed configuration, purge: dpkg into a root of its own.
inst=$work/root
admin=$work/admin
mkdir -p "$inst" "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
dpkg_local() {
  dpkg --root="$inst" --admindir="$admin" --force-script-chrootless --force-not-root \
    --force-depends --log=/dev/null "$@" >"$work/dpkg.out" 2>&1 ||
    { cat "$work/dpkg.out" >&2; return 1; }
}
config=$inst/etc/kelvor-telquist/config.yml
if dpkg_local --install "$deb"; then
  same "installed config" "$(cat "$root/packaging/config.yml")" "$(cat "$config")"
  same "installed config mode" 640 "$(stat -c %a "$config")"
  # A later version whose configuration differs, over a configuration the administrator changed.
  dpkg-deb --raw-extract "$deb" "$work/next"
  sed -i "s/^Version: .*/Version: ${version}+next/" "$work/next/DEBIAN/control"
  echo "# shipped by the next version" >>"$work/next/etc/kelvor-telquist/config.yml"
  dpkg-deb --root-owner-group --build "$work/next" "$work/next.deb" >/dev/null
  echo "# the administrator's" >>"$config"
  changed=$(cat "$config")
  if dpkg_local --force-confold --install "$work/next.deb"; then
    same "config after upgrade" "$changed" "$(cat "$config")"
    grep -q "shipped by the next version" "$config.dpkg-dist" ||
      fail "the next version's configuration is not beside the changed one"
    same "version after upgrade" "${version}+next" \
      "$(dpkg-query --admindir="$admin" -W -f='${Version}' telquist)"
  else
    fail "upgrade failed"
  fi
  if dpkg_local --purge telquist; then
    [[ ! -e "$inst/etc/kelvor-telquist" && ! -e "$inst/usr/bin/telquist" ]] ||
      fail "purge left $(find "$inst" -mindepth 1 -not -type d)"
  else
    fail "purge failed"
  fi
else
  fail "install failed"
fi

# The packaged binary against its real peers, under a service manager of the test's own.
if [[ -n "${TELQUIST_AMQP_URL:-}" ]]; then
  PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=tests /usr/bin/python3 tests/e2e/notify_test.py --telquist "$binary" \
    --pbxsim "$pbxsim" >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "packaged binary"; }
else
  echo "package check: TELQUIST_AMQP_URL is not set; the packaged binary was not run" >&2
fi

if ((failures > 0)); then
  echo "package check: $failures failed" >&2
  exit 1
fi
echo "package check: $deb passed"
