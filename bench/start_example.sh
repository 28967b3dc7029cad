#!/usr/bin/env bash
# The start of the example world, two builds side by side (run by hand, never in CI): for each
# round, each build's `server` starts the repository's example configuration on loopback with a
# temporary world, first a new world and then that world again; the time from the program's start
# to its "server listening" line is taken for both, then it is stopped with SIGTERM. The builds
# take turns within each round, so that a busy machine weighs on both alike. Prints each build's
# median and spread of each kind of start, in milliseconds.
#
#   bash bench/start_example.sh BUILD_A BUILD_B [ROUNDS]
#
# Each BUILD is a build directory whose app/server is built; ROUNDS defaults to 10.
set -euo pipefail
cd "$(dirname "$0")/.."

a=${1:?usage: start_example.sh BUILD_A BUILD_B [ROUNDS]}
b=${2:?usage: start_example.sh BUILD_A BUILD_B [ROUNDS]}
rounds=${3:-10}
repo=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Milliseconds from the start of `server` (build $1, world directory $2) to "server listening".
one_start() {
  local build=$1 world=$2 config=$scratch/server.toml
  sed -e 's|^bind_addr = .*|bind_addr = "127.0.0.1:0"|' -e "s|^world_path = .*|world_path = \"$world\"|" \
    -e "s|^mods_path = .*|mods_path = \"$repo/examples/mods\"|" examples/server.toml >"$config"
  local out=$scratch/out begin end pid
  begin=$(date +%s%N)
  NO_COLOR=1 "$build/app/server" --config "$config" >"$out" 2>&1 &
  pid=$!
  until grep -q "server listening" "$out"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "start_example: $build/app/server ended before listening:" >&2
      cat "$out" >&2
      exit 1
    fi
    sleep 0.002
  done
  end=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || true
  echo $(((end - begin) / 1000000))
}

declare -A times
for ((r = 0; r < rounds; r++)); do
  for build in "$a" "$b"; do
    world=$scratch/world
    rm -rf "$world"
    times[$build new]+="$(one_start "$build" "$world") "
    times[$build again]+="$(one_start "$build" "$world") "
  done
done

# "median (min..max)" of the numbers given.
summary() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%d ms (%d..%d)", v[int((NR + 1) / 2)], v[1], v[NR]}'
}
for build in "$a" "$b"; do
  # shellcheck disable=SC2086
  echo "$build: new world $(summary ${times[$build new]}), existing world $(summary ${times[$build again]})"
done
