# Shared by the fleet tests (sourced): the service on one machine as a
# maker runs it. Each test sets, before sourcing: root (the repository),
# build (the build folder), work (its scratch folder), port (the e2e
# tool's server port) and the array pids; and calls fleet_cleanup from its
# EXIT trap.
server=$build/server/jov-update-server
tool=$build/tests/app/jov-r-e2e
for f in "$server" "$tool"; do
  [ -x "$f" ] || { echo "$(basename "$0"): $f is missing; build the tests first" >&2; exit 1; }
done

fail() { echo "$(basename "$0"): $*" >&2; exit 1; }
step() { echo "== $(basename "$0"): $*"; }

fleet_cleanup() {  # exit status
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  "$root/scripts/postgres-scratch" stop "$work/pg" >/dev/null 2>&1 || true
  if [ "$1" -ne 0 ]; then
    echo "$(basename "$0"): FAILED; the instances' and nginx's logs follow" >&2
    tail -n 30 "$work"/instance-*.log "$work/nginx-error.log" >&2 2>/dev/null || true
  fi
  [ -n "${JOV_FLEET_KEEP:-}" ] || rm -rf "$work"
}

# A scratch PostgreSQL cluster and a database in it; sets db.
start_postgres() {  # database name
  local base_url
  base_url=$("$root/scripts/postgres-scratch" start "$work/pg")
  psql -q "$base_url" -c "CREATE DATABASE $1" >/dev/null
  db=${base_url/\/postgres\?/\/$1?}
  [ "$db" != "$base_url" ] || fail "unexpected URL $base_url"
}

# An instance behind nginx; its port in instance-N.port, its log in
# instance-N.log, its pid in pids[N].
start_instance() {  # number, then serve's options for what it publishes
  local n=$1
  shift
  "$server" serve "$@" --database "$db" --logs "$work/logs" --listen 127.0.0.1 --port 0 \
    --public-base "http://127.0.0.1:$port" --accel-redirect /_jov_internal --trusted-proxy 127.0.0.1 \
    >"$work/instance-$n.port" 2>>"$work/instance-$n.log" &
  pids[$n]=$!
  for _ in $(seq 1 100); do
    [ -s "$work/instance-$n.port" ] && break
    sleep 0.1
  done
  [ -s "$work/instance-$n.port" ] || fail "instance $n did not start"
}

# nginx on the e2e port in front of instances 1 and 2, with the shipped
# locations for this run's folders.
start_nginx() {
  local user_line=""
  "$root/scripts/nginx-locations" "$work/catalog" "$work/store" "$work/client" "$work/manual" >"$work/locations.conf"
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$work/nginx.conf" <<CONF
$user_line
daemon on;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
worker_processes 2;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  upstream jov_update {
    server 127.0.0.1:$(cat "$work/instance-1.port") max_fails=1 fail_timeout=30s;
    server 127.0.0.1:$(cat "$work/instance-2.port") max_fails=1 fail_timeout=30s;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$port;
    include $work/locations.conf;
  }
}
CONF
  nginx -t -q -c "$work/nginx.conf" -p "$work" || fail "nginx refuses the configuration"
  nginx -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 1 50); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null && break
    sleep 0.1
  done
  curl -fs "http://127.0.0.1:$port/health" >/dev/null || fail "nothing answers through nginx"
}

# The real tool in batch mode on each card at once; each card's exit
# status in card-N.status.
run_cards() {  # card numbers...
  local list=("$@") running=()
  for i in "${list[@]}"; do
    # A failed update is an outcome here, not the end of the test.
    (cd "$work/card-$i" || exit 1
     code=0
     env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C XDG_DATA_HOME="$work/card-$i.userdata" \
       ./jov-r /b >"$work/card-$i.out" 2>"$work/card-$i.err" || code=$?
     echo $code >"$work/card-$i.status") &
    running+=($!)
  done
  wait "${running[@]}"
}
