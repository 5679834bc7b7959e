# Sourced by the run and benchmark scripts: starts Debian's nginx (one worker, in the
# foreground of a background job) serving a folder on 127.0.0.1, with TLS when a folder of
# certificates (server.pem, server-key.pem) is given. Sets nginx_pid.
# Usage: start_nginx WORK_DIR SITE_ROOT PORT [CERT_DIR]
start_nginx() {
  local work=$1 site=$2 port=$3 certs=${4:-}
  local listen="listen 127.0.0.1:$port backlog=4096;" tls=""
  if [ -n "$certs" ]; then
    # What real content sites speak: HTTP/2 through ALPN, TLS 1.3 with 1.2 still accepted.
    listen="listen 127.0.0.1:$port ssl http2 backlog=4096;"
    tls="ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server-key.pem; ssl_protocols TLSv1.2 TLSv1.3;"
  fi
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
  access_log off;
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
  }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  local i
  for i in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start on port $port (see $work/logs/error.log)" >&2
  return 1
}
