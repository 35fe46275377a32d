# Shared by the tests of the database across machines (sourced after
# patroni_cluster.sh): a pgBackRest repository in a folder of its own, as
# if on another disk, that both Patroni nodes archive their WAL to and
# that backups are taken from whichever node is primary.
#   backrest_configure         writes the configuration (before the nodes start)
#   backrest_create_stanza     once the cluster has a primary
#   backrest_backup full|incr  a backup from the primary
#   backrest_check             the WAL written so far is in the repository
#   backrest_restore DIR TIME  the cluster as it was at TIME, into DIR
backrest_conf=$work/backrest/pgbackrest.conf
backrest_stanza=jov

backrest() { as_postgres pgbackrest --config="$backrest_conf" --stanza="$backrest_stanza" "$@"; }

# A node archives each WAL segment into the repository; naming the node's
# own data folder lets either node do it whichever is primary.
patroni_archive_command() {  # data folder
  echo "pgbackrest --config=$backrest_conf --stanza=$backrest_stanza --pg1-path=$1 archive-push %p"
}

backrest_configure() {
  mkdir -p "$work/backrest/repo" "$work/backrest/log" "$work/backrest/lock"
  cat >"$backrest_conf" <<CONF
[global]
repo1-path=$work/backrest/repo
repo1-retention-full=2
log-path=$work/backrest/log
lock-path=$work/backrest/lock
log-level-console=warn
log-level-file=info
compress-type=lz4
start-fast=y
archive-timeout=60

[$backrest_stanza]
pg1-path=$work/node1/data
pg1-port=$(patroni_pg_port 1)
pg1-socket-path=$work/node1
pg2-path=$work/node2/data
pg2-port=$(patroni_pg_port 2)
pg2-socket-path=$work/node2
CONF
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$work/backrest"; fi
}

backrest_create_stanza() { backrest stanza-create && backrest check; }
backrest_backup() { backrest backup --type="$1"; }
backrest_check() { backrest check; }

backrest_restore() {  # folder time
  mkdir -p "$1"
  chmod 700 "$1"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$1"; fi
  backrest --pg1-path="$1" --type=time --target="$2" --target-action=promote restore
}
