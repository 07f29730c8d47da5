#!/usr/bin/env bash
# `collector direct` started for a parent that has gone (OSTREL_PARENT_PID no
# longer its parent) leaves by itself within a second or two: on macOS, with
# no parent-death signal, that is how it never outlives a killed tray.
source "$(dirname "$0")/lib.sh"
C=$COLLECTOR_BIN

mkdir -p "$WORK/docs" "$WORK/state"
printf '{"manifest":"%s/state/manifest.json","accounts":[{"cypher_url":"http://127.0.0.1:9","namespace":"ns","watch_folders":["%s/docs"]}],"poll_interval_sec":60}' \
  "$WORK" "$WORK" >"$WORK/config.json"

# A pid that is surely not our parent's: a shell that has already ended.
sh -c 'exit 0' &
gone=$!
wait "$gone"
start=$(date +%s)
expect_status 0 "daemon leaves when its parent is gone" \
  env OSTREL_PARENT_PID="$gone" timeout 30 "$C" direct --config "$WORK/config.json"
check "it left within seconds" test $(($(date +%s) - start)) -lt 15

# Started by a parent that lives, it stays.
env OSTREL_PARENT_PID=$$ "$C" direct --config "$WORK/config.json" >/dev/null 2>&1 &
daemon=$!
sleep 3
check "daemon stays while its parent lives" kill -0 "$daemon"
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
finish
