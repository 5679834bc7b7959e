# Sourced by the run and benchmark scripts: starts Debian's nginx (one worker, in the
# foreground of a background job) serving a folder on 127.0.0.1, with TLS when a folder of
# certificates (server.pem, server-key.pem) is given. Sets nginx_pid. Fails when another
# program listens on the port (it would answer in nginx's place).
# Usage: start_nginx WORK_DIR SITE_ROOT PORT [CERT_DIR [RATE]]
# RATE (or else NGINX_LIMIT_RATE; for example 128k) limits each response to that many bytes a
# second, 0 for no limit; NGINX_ACCESS_LOG names a file that gets one line per request: status,
# body bytes sent, Range.

# Whether a program listens on 127.0.0.1:PORT.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port on 127.0.0.1 nobody listens on, below the range the system hands out to clients; not
# one of the ports given.
free_port() {  # [PORT...] to leave out
  local p
  for ((p = 20000 + RANDOM % 12000; ; p = p < 32767 ? p + 1 : 20000)); do
    [[ " $* " == *" $p "* ]] || port_in_use "$p" || { echo "$p"; return 0; }
  done
}
# Ends the script with a clear message when PORT, taken from SETTING, is in use.
require_free_port() {  # PORT SETTING
  port_in_use "$1" || return 0
  echo "Port $1 is taken by another program. Choose another with $2, e.g. $2=$(free_port "$1") $0" >&2
  exit 1
}

# Waits up to 65 s while sockets on 127.0.0.1:PORT linger (TIME_WAIT from connections a server
# on it closed, or a client that was handed the port): the test ports lie in the range the
# system hands out to outgoing connections, and such a socket keeps nginx from binding the port.
wait_until_port_quiet() {  # PORT
  local _
  for _ in $(seq 650); do
    [ -z "$(ss -Htan "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
}

start_nginx() {
  local work=$1 site=$2 port=$3 certs=${4:-} rate=${5:-${NGINX_LIMIT_RATE:-0}}
  if port_in_use "$port"; then
    echo "nginx cannot serve on port $port: another program listens there" >&2
    return 1
  fi
  local listen="listen 127.0.0.1:$port backlog=4096;" tls=""
  if [ -n "$certs" ]; then
    # What real content sites speak: HTTP/2 through ALPN, TLS 1.3 with 1.2 still accepted.
    listen="listen 127.0.0.1:$port ssl http2 backlog=4096;"
    tls="ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server-key.pem; ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  local log="access_log off;"
  [ -n "${NGINX_ACCESS_LOG:-}" ] && log='log_format sent '"'"'$status $body_bytes_sent "$http_range"'"'"'; access_log '"$NGINX_ACCESS_LOG"' sent;'
  mkdir -p "$work/tmp" "$work/logs"
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/logs/error.log error;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  types { application/octet-stream pmtiles; font/ttf ttf; }
  $log
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  keepalive_requests 1000000;
  output_buffers 2 1m;
  gzip on;
  gzip_types application/json text/css text/javascript application/javascript text/plain image/svg+xml;
  server {
    $listen
    $tls
    root $site;
    limit_rate $rate;
  }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  local i
  for i in $(seq 50); do
    port_in_use "$port" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start on port $port (see $work/logs/error.log)" >&2
  return 1
}
