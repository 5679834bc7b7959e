#!/usr/bin/env bash
# Installs what is missing, builds the program against a local demo content site, starts that
# site (nginx over TLS on 127.0.0.1) and runs the program. Arguments go to the program
# (for example --no-open). Stopping the program (Ctrl-C) also stops the demo site.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"

out=${VORIX_RUN_BUILD:-$here/build/run}
port=${VORIX_DEMO_PORT:-47444}
mkdir -p "$out"
sh "$here/tests/support/make-test-ca.sh" "$out/demo-ca"

cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORIX_CONTENT_SOURCE="https://127.0.0.1:$port" -DVORIX_CA_BUNDLE="$out/demo-ca/ca.pem" >/dev/null
cmake --build "$out" --target sollaran-vorix demo-site -j "$(nproc)"

# The demo content site: the files the program does not carry, served like the real site.
conf="$out/nginx/nginx.conf"
mkdir -p "$out/nginx/logs" "$out/nginx/tmp"
cat > "$conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $out/nginx/nginx.pid;
error_log $out/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  types { application/octet-stream pmtiles; font/ttf ttf; }
  access_log $out/nginx/logs/access.log;
  client_body_temp_path $out/nginx/tmp/body;
  proxy_temp_path $out/nginx/tmp/proxy;
  fastcgi_temp_path $out/nginx/tmp/fastcgi;
  uwsgi_temp_path $out/nginx/tmp/uwsgi;
  scgi_temp_path $out/nginx/tmp/scgi;
  sendfile on;
  gzip on;
  gzip_types application/json text/css text/javascript application/javascript text/plain image/svg+xml;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $out/demo-ca/server.pem;
    ssl_certificate_key $out/demo-ca/server-key.pem;
    root $out/demo-site;
    location / { try_files \$uri =404; }
  }
}
CONF
/usr/sbin/nginx -p "$out/nginx" -c "$conf" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if curl -fsS --cacert "$out/demo-ca/ca.pem" -o /dev/null "https://127.0.0.1:$port/index.html"; then break; fi
  sleep 0.1
done
echo "Demo content site: https://127.0.0.1:$port (serving $out/demo-site)"
"$out/sollaran-vorix" "$@"
