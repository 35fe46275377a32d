# Stage times for the test scripts, sourced by them.
#
#   stage "name"   ends the stage under way (if any) and starts the next;
#                  each stage's wall time is printed as it ends.
#   end_stage      ends the stage under way, before a script that keeps
#                  stages of its own.
#
# The script that sources this first owns the table: at its exit, passed or
# failed, it prints every stage with its time and the total, and marks the
# stage that was under way when a command failed. Scripts it starts that
# source this too (scripts/test-windows) add their stages to the same table
# through JOV_STAGE_LOG, and leave the printing to the owner.

if [ -z "${JOV_STAGE_LOG:-}" ]; then
  JOV_STAGE_LOG=$(mktemp "${TMPDIR:-/tmp}/jov-stages.XXXXXX")
  export JOV_STAGE_LOG
  jov_stage_owner=1
  jov_stage_run_started=$(date +%s)
else
  jov_stage_owner=
fi
jov_stage_name=
jov_stage_started=
jov_stage_cleanups=()

# on_exit "command": run at the script's exit, before the stage ends (a
# script that sources this must not set an EXIT trap of its own).
on_exit() { jov_stage_cleanups+=("$1"); }

jov_stage_end() {  # status of the stage: passed or FAILED
  [ -n "$jov_stage_name" ] || return 0
  local seconds=$(( $(date +%s) - jov_stage_started ))
  printf '%s\t%s\t%s\n' "$jov_stage_name" "$seconds" "$1" >> "$JOV_STAGE_LOG"
  printf -- '-- %s: %s in %d:%02d\n' "$jov_stage_name" "$1" $((seconds / 60)) $((seconds % 60))
  jov_stage_name=
}

end_stage() { jov_stage_end passed; }

stage() {
  jov_stage_end passed
  jov_stage_name=$1
  jov_stage_started=$(date +%s)
  echo "== $1"
}

jov_stage_table() {
  local total=$(( $(date +%s) - jov_stage_run_started ))
  echo
  echo "== stage times"
  awk -F'\t' '{ printf "%-72s %4d:%02d  %s\n", $1, int($2 / 60), $2 % 60, $3 }' "$JOV_STAGE_LOG"
  printf '%-72s %4d:%02d\n' "total (with the steps between stages)" $((total / 60)) $((total % 60))
}

jov_stage_exit() {
  local status=$? cleanup
  for cleanup in "${jov_stage_cleanups[@]}"; do eval "$cleanup" || true; done
  if [ "$status" -eq 0 ]; then jov_stage_end passed; else jov_stage_end FAILED; fi
  if [ -n "$jov_stage_owner" ]; then
    jov_stage_table
    rm -f "$JOV_STAGE_LOG"
  fi
  return "$status"
}
trap jov_stage_exit EXIT
