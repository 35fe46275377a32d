# Shared by the tests of the database across machines (sourced): etcd and
# PostgreSQL 15 nodes under Patroni, all on loopback, each node a folder
# of its own as if it were a machine. The caller sets work (its scratch
# folder, readable by the postgres user) and root, and calls
# patroni_cleanup from its EXIT trap.
#   patroni_start_etcd            one etcd member
#   patroni_start_node N          node N (1, 2, ...) joins or bootstraps the cluster
#   patroni_wait_leader           prints the leader's node number
#   patroni_kill_node N           SIGKILL to the node's Patroni and PostgreSQL
#   patroni_report                what each node and etcd said, for a failure
pg_bin=/usr/lib/postgresql/15/bin
# Ports below Linux's ephemeral range (32768-60999): a port in it can be a
# client connection's own when a node starts, and the node then cannot
# listen on it (seen with Patroni's REST API).
etcd_port=27620  # and 27720 between etcd members
patroni_scope=jov
patroni_pg_port() { echo $((27621 + $1 * 2)); }   # node 1: 27623, node 2: 27625
patroni_rest_port() { echo $((27622 + $1 * 2)); } # node 1: 27624, node 2: 27626
patroni_pids=()
etcd_pid=
# How a node archives its WAL; the caller may define it before the nodes
# start (the default keeps nothing).
if ! declare -F patroni_archive_command >/dev/null; then
  patroni_archive_command() { echo /bin/true; }  # data folder
fi

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

patroni_start_etcd() {
  mkdir -p "$work/etcd"
  etcd --name jov-etcd --data-dir "$work/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$((etcd_port + 100))" \
    --initial-advertise-peer-urls "http://127.0.0.1:$((etcd_port + 100))" \
    --initial-cluster "jov-etcd=http://127.0.0.1:$((etcd_port + 100))" \
    >"$work/etcd/etcd.log" 2>&1 &
  etcd_pid=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$etcd_port/health" | grep -q '"health":"true"' && return 0
    sleep 0.1
  done
  cat "$work/etcd/etcd.log" >&2
  return 1
}

# Node N's Patroni configuration: a short leader lease so that a lost
# primary is replaced within seconds, synchronous replication so that a
# commit the service was told of is on both nodes, pg_rewind so that a
# lost primary can come back as a replica.
patroni_write_config() {  # node
  local n=$1 dir=$work/node$1
  mkdir -p "$dir"
  cat >"$dir/patroni.yml" <<YML
scope: $patroni_scope
name: node$n
log:
  level: INFO
restapi:
  listen: 127.0.0.1:$(patroni_rest_port "$n")
  connect_address: 127.0.0.1:$(patroni_rest_port "$n")
etcd3:
  hosts: 127.0.0.1:$etcd_port
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 2
    retry_timeout: 4
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        wal_level: replica
        wal_log_hints: "on"
        hot_standby: "on"
        max_wal_senders: 8
        max_replication_slots: 8
        wal_keep_size: 256MB
        archive_mode: "on"
        archive_timeout: 10s
  initdb:
    - encoding: UTF8
    - locale: C
    - data-checksums
  pg_hba:
    - local all all trust
    - host replication replicator 127.0.0.1/32 scram-sha-256
    - host all all 127.0.0.1/32 scram-sha-256
postgresql:
  listen: 127.0.0.1:$(patroni_pg_port "$n")
  connect_address: 127.0.0.1:$(patroni_pg_port "$n")
  data_dir: $dir/data
  bin_dir: $pg_bin
  pgpass: $dir/pgpass
  authentication:
    superuser: {username: postgres, password: ${patroni_superuser_password}}
    replication: {username: replicator, password: ${patroni_replication_password}}
    rewind: {username: rewinder, password: ${patroni_rewind_password}}
  parameters:
    unix_socket_directories: '$dir'
    archive_command: '$(patroni_archive_command "$dir/data")'
YML
  chmod 600 "$dir/patroni.yml"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$dir"; fi
}

patroni_start_node() {  # node
  local n=$1
  [ -f "$work/node$n/patroni.yml" ] || patroni_write_config "$n"
  # setpriv runs Patroni itself, so that its pid is the one killed below.
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=postgres --regid=postgres --init-groups patroni "$work/node$n/patroni.yml" \
      >>"$work/node$n/patroni.log" 2>&1 &
  else
    patroni "$work/node$n/patroni.yml" >>"$work/node$n/patroni.log" 2>&1 &
  fi
  patroni_pids[$n]=$!
}

# The node whose REST API says it is the primary; waits up to `seconds`.
patroni_wait_leader() {  # [seconds]
  local deadline=$((SECONDS + ${1:-60})) n
  while [ $SECONDS -lt $deadline ]; do
    for n in "${!patroni_pids[@]}"; do
      if curl -fs -o /dev/null "http://127.0.0.1:$(patroni_rest_port "$n")/primary"; then echo "$n"; return 0; fi
    done
    sleep 0.2
  done
  return 1
}

# Waits until node N streams from the primary as a synchronous replica.
patroni_wait_sync_replica() {  # node [seconds]
  local deadline=$((SECONDS + ${2:-60}))
  while [ $SECONDS -lt $deadline ]; do
    curl -fs -o /dev/null "http://127.0.0.1:$(patroni_rest_port "$1")/sync" && return 0
    sleep 0.2
  done
  return 1
}

# The machine lost: its Patroni and its PostgreSQL stop at once, without a
# word to etcd or to the other node.
patroni_kill_node() {  # node
  local n=$1 pid
  kill -KILL "${patroni_pids[$n]}" 2>/dev/null || true
  if [ -f "$work/node$n/data/postmaster.pid" ]; then
    pid=$(head -n 1 "$work/node$n/data/postmaster.pid")
    kill -KILL "$pid" 2>/dev/null || true
    # Its backends notice the postmaster's death by themselves; make sure.
    pkill -KILL -P "$pid" 2>/dev/null || true
  fi
  wait "${patroni_pids[$n]}" 2>/dev/null || true
  unset "patroni_pids[$n]"
}

# The cluster as etcd sees it and the end of every node's log: what a
# failed run leaves to go on once its folder is gone.
patroni_report() {
  local n
  echo "-- the cluster as node members see it:" >&2
  for n in "${!patroni_pids[@]}"; do
    curl -s --max-time 2 "http://127.0.0.1:$(patroni_rest_port "$n")/cluster" >&2 || echo "node $n: no answer" >&2
    echo >&2
  done
  for n in "$work"/node*/patroni.log; do
    [ -f "$n" ] && { echo "-- $n (end):" >&2; tail -n 40 "$n" | cut -c1-300 >&2; }
  done
  [ -f "$work/etcd/etcd.log" ] && { echo "-- etcd (end):" >&2; tail -n 15 "$work/etcd/etcd.log" | cut -c1-300 >&2; }
  return 0
}

patroni_cleanup() {
  local n
  for n in "${!patroni_pids[@]}"; do kill -TERM "${patroni_pids[$n]}" 2>/dev/null || true; done
  for n in "${!patroni_pids[@]}"; do wait "${patroni_pids[$n]}" 2>/dev/null || true; done
  for d in "$work"/node*/data; do
    [ -f "$d/postmaster.pid" ] && as_postgres "$pg_bin/pg_ctl" -D "$d" -m immediate stop >/dev/null 2>&1 || true
  done
  [ -n "$etcd_pid" ] && kill "$etcd_pid" 2>/dev/null && wait "$etcd_pid" 2>/dev/null || true
}
