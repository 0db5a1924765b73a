#!/usr/bin/env bash
# A new user's first run, against a content host on this machine: installs what is missing, builds the
# bootstrapper's test build (test keys, nothing but loopback hosts), makes signed content, starts an
# nginx of its own as the invoking user on a free loopback port, lays out a fresh installation (the
# bootstrapper, its wrapper and a kestrel.cfg naming that host) and runs it through its wrapper. The
# first run downloads and applies the update, replaces itself and exits with 42; the wrapper starts it
# again, it verifies the installation and launches the stand-in client, which ends with 0.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

install_missing_packages
ensure_test_locale
# The fixture tool depends on the test tree and the stand-in client: this builds all three.
configure_and_build build "" kestrel_fixture
nginx_program=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
}
trap stop_nginx EXIT

echo "== this demo runs the test build (build/testinstall/: test keys, a loopback built-in host)"
# The content: the stand-in client and this build's test tree as the two packages of a signed manifest.
stage="$work/stage"
mkdir -p "$stage/client/kestrelrtarm64" "$stage/client/__MACOSX" "$stage/bins/linux32" "$stage/bins/bin" "$stage/bins/public"
cp build/kestrelexe/teststubs/kestrelconsole.so "$stage/client/kestrelrtarm64/"
ln -s kestrelrtarm64/kestrelconsole.so "$stage/client/kestrelconsole.so"
echo "resource fork" > "$stage/client/__MACOSX/._kestrelconsole.so"
cp build/testinstall/linux32/duduzoziro "$stage/bins/linux32/"
cp build/testinstall/duduzoziro.sh "$stage/bins/"
cp build/testinstall/public/kestrelbootstrapper_english.txt "$stage/bins/public/"
printf '#!/bin/sh\necho "demo tool: $*"\n' > "$stage/bins/bin/tool"
chmod 755 "$stage/bins/bin/tool"
echo "== content in $work/www/client"
build/kestrelexe/kestrel_fixture content "$work/www/client" --manifest linuxarm64 --version "$(date +%s)" --ostype linux \
  --package client_linuxarm64 "$stage/client" --package bins_linuxarm64 "$stage/bins" --qz

# A free loopback port: taken from the kernel and released just before nginx binds it.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log info;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    if_modified_since before;
  }
}
CONF
"$nginx_program" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { echo "== nginx did not start:"; cat "$work/nginx/error.log"; exit 1; }
  sleep 0.1
done
echo "== content host: http://127.0.0.1:$port/client/ (nginx pid $nginx_pid, files in $work/nginx)"

# A fresh installation: the bootstrapper, its wrapper and the download host.
inst="$work/inst"
mkdir -p "$inst/linux32" "$work/home"
cp build/testinstall/linux32/duduzoziro "$inst/linux32/"
cp build/testinstall/duduzoziro.sh "$inst/"
echo "ClientDownloadHost=127.0.0.1:$port" > "$inst/kestrel.cfg"

echo "== running $inst/duduzoziro.sh with HOME=$work/home"
set +e
HOME="$work/home" "$inst/duduzoziro.sh" 2>&1 | tee "$work/demo-output.txt"
status=${PIPESTATUS[0]}
set -e

starts=$(grep -c "^Redirecting stderr to " "$work/demo-output.txt" || true)
echo "== the bootstrapper started $starts times (after updating itself it exits with 42 and the wrapper starts it again)"
echo "== exit status: $status"
logs=$(sed -n "s/^Logging directory: '\(.*\)'$/\1/p" "$work/demo-output.txt" | tail -n 1)
echo "== bootstrap log: ${logs:-$work/home}/bootstrap_log.txt"
exit "$status"
