#!/usr/bin/env bash
# The Debian package: built with CPack from the build folder, listed, unpacked into a temporary
# folder; its unit checked (systemd-analyze verify, where that command exists); the unpacked
# relay run with the packaged configuration inside the SCTP sandbox, where it must start, serve
# its API and end with status 0 on SIGTERM.
#   package_test.sh BUILD_FOLDER
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/e2e.sh"

make_work_dir package-test

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/plugin_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || { echo "cpack made no .deb" >&2; cat "$work/cpack.log" >&2; exit 1; }
echo "package: $(basename "$deb")"

# lintian: no error and no warning, unless overridden in the package with a written reason.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1 || true
  grep -E '^[EW]: ' "$work/lintian.out" >"$work/lintian.found" || true
  check "lintian finds no error or warning$(sed 's/^/; /' "$work/lintian.found" | tr -d '\n')" test ! -s "$work/lintian.found"
else
  echo "FAILED: lintian is not installed (tools/install-deps installs it)" >&2
  failures=$((failures + 1))
fi
overrides=$source_dir/packaging/lintian-overrides
check "every lintian override follows a comment that gives its reason" \
  awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { next } { if (!reason) exit 1; reason = 0 }' "$overrides"

dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/plugin ./etc/plugin/plugin.conf ./lib/systemd/system/plugin.service \
            ./usr/share/doc/plugin/copyright ./usr/share/doc/plugin/changelog.gz ./usr/share/man/man8/plugin.8.gz; do
  check "the package holds $path" grep -qE " $path\$" "$work/contents"
done
dpkg-deb -f "$deb" Depends >"$work/depends"
for library in libpistache0 libsctp1 libcurl4 libconfig++9v5 libspdlog; do
  check "it depends on $library (from the libraries it links)" grep -qF "$library" "$work/depends"
done
dpkg-deb -e "$deb" "$work/control"
check "the configuration is a conffile" grep -qx /etc/plugin/plugin.conf "$work/control/conffiles"
check "the package creates the time stamp folder" grep -qx 'mkdir -p /var/lib/plugin' "$work/control/postinst"

root=$work/root
dpkg-deb -x "$deb" "$root"
zcat "$root/usr/share/man/man8/plugin.8.gz" >"$work/plugin.8"
for option in --libconfigcfg --stdoutlog --rotatelog --help --version; do
  check "the manual page covers $option" grep -qF -- "${option//-/\\-}" "$work/plugin.8"
done
for section in OPTIONS CONFIGURATION FILES SIGNALS 'EXIT STATUS'; do
  check "the manual page has the section $section" grep -qx ".SH $section" "$work/plugin.8"
done
unit=$root/lib/systemd/system/plugin.service
check "the time stamp file lives in the state folder" \
  grep -qE '^ *TIMESTAMP_FILE = "/var/lib/plugin/[^"]+";' "$root/etc/plugin/plugin.conf"
for line in 'ExecStart=/usr/bin/plugin -c /etc/plugin/plugin.conf -r' 'WorkingDirectory=/var/lib/plugin' \
            'StateDirectory=plugin' 'StandardOutput=null' 'StandardError=journal' 'Restart=on-failure' \
            'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
            'CapabilityBoundingSet='; do
  check "the unit says $line" grep -qx -- "$line" "$unit"
done
if command -v systemd-analyze >/dev/null; then
  # The unit as packaged, but pointing at the unpacked relay, which is not installed here.
  sed "s|/usr/bin/plugin|$root/usr/bin/plugin|" "$unit" >"$work/plugin.service"
  verdict=$(systemd-analyze verify "$work/plugin.service" 2>&1)
  check "systemd-analyze verify finds nothing to say${verdict:+: $verdict}" test -z "$verdict"
else
  echo "skipped: systemd-analyze verify (no systemd-analyze on this machine)"
fi

# The packaged configuration with two changes only: free ports, and the time stamp file in the
# test's stand-in for the state folder.
state=$work/var-lib-plugin
mkdir -p "$state"
# The host may have no SCTP to ask; the sandbox's loopback is its own, so a free TCP port will do.
n2_port=$(free_port sctp 2>/dev/null || free_port)
api_port=$(free_port)
sed -e "s|\"/var/lib/plugin/|\"$state/|" -e "s|PORT = 38412;|PORT = $n2_port;|" -e "s|PORT = 8090;|PORT = $api_port;|" \
  "$root/etc/plugin/plugin.conf" >"$work/plugin.conf"
check "the configuration's ports could be moved" \
  test "$(grep -cE "PORT = ($n2_port|$api_port);" "$work/plugin.conf")" -eq 2

cat >"$work/run.sh" <<RUN
set -u
cd "$state"
"$root/usr/bin/plugin" -c "$work/plugin.conf" -r >"$work/relay.out" 2>"$work/relay.err" &
relay=\$!
answer=
for _ in \$(seq 200); do
  answer=\$(curl -s -m 2 -X POST -d '[{"ip":"127.0.0.2"}]' "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList") && break
  kill -0 \$relay 2>/dev/null || break
  sleep 0.05
done
echo "\$answer" >"$work/answer"
kill -TERM \$relay 2>/dev/null
wait \$relay
echo \$? >"$work/status"
RUN
"$source_dir/tools/uml-run" bash "$work/run.sh"
check "the unpacked relay served its API" test "$(cat "$work/answer" 2>/dev/null)" = '{"status":"True"}'
check "it ended with status 0 on SIGTERM" test "$(cat "$work/status" 2>/dev/null)" = 0
check "it logged to ./plugin.log in its working folder" grep -q "Initiate PLUGIN server endpoints done" "$state/plugin.log"
check "its time stamp file is in the state folder" test -f "$state/plugin_timestamp.txt"
check "nothing on standard error" test ! -s "$work/relay.err"
if ((failures > 0)); then
  cat "$work/relay.err" "$state/plugin.log" >&2 2>/dev/null
  exit 1
fi
echo "package: all checks passed"
