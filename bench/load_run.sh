#!/usr/bin/env bash
# One load run of the built server (run by hand, never in CI): N players log in to a server with a
# temporary world and max_players = N, then for 60 s either spread out over the flat example
# world, each walking away from the spawn at a heading of its own, or stand in one crowd at the
# spawn; then everyone leaves and the server stays one minute more. Prints the load program's
# report: logins, round trip p50/p99, tick p50/p99/max and dropped ticks, each phase's time per
# tick, the chunks the players hold and stand in, memory at rest, under load, at its peak, when
# everyone left and a minute later, messages per second by type, and the load average.
#
#   bash bench/load_run.sh N spread|crowd [BUILD_DIR] [--walk] [more ostrel_load options]
#
# `crowd --walk` makes the crowd move: on the flat meadow, everyone walks back and forth through
# the spawn, and the report adds how late each client holds the others, in updates, by distance
# (`--to-and-fro 1` of ostrel_load), with a summary line of the figures to compare.
#
# BUILD_DIR defaults to build-dev; make it and build its ostrel_load first:
#   cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BENCH=ON
#   ninja -C build-dev ostrel_load
# The view is 4 x 2 unless the options say otherwise: `--view default` runs at the server's own
# (8 x 12). `--deaf K` adds K players that stop reading after their join; `--newcomer 1` one that
# joins 5 s into the walk; see bench/load.cpp for the rest.
#
# bench/probe_mods holds mods that load the entities: entity_tags (10,000 markers with 256-byte
# texts near the spawn) and entity_churn (200 markers a tick beside it, each gone 10 ticks later).
# The budget probes push the mods' tick allowance from a second after the first join:
# budget_alternating (18 million units in 19 ticks of 40), budget_four (just under the allowance
# every tick; run four copies, each under an id of its own), budget_capture (a 32-block cube
# captured every tick) and memory_garbage (60% of the memory limit held, small garbage every
# tick); each writes a WARN line when it starts, so the report shows it beside the server's lines.
#   for m in a b c d; do cp -r bench/probe_mods/budget_four /tmp/mods/budget_four_$m
#     sed -i "s/^id = .*/id = \"budget_four_$m\"/" /tmp/mods/budget_four_$m/mod.toml; done
# Run one beside the example world with a mods folder holding both:
#   mkdir -p /tmp/mods && cp -r examples/mods/example bench/probe_mods/entity_tags /tmp/mods/
#   bash bench/load_run.sh 1000 crowd build --mods /tmp/mods
set -euo pipefail
cd "$(dirname "$0")/.."

players=${1:?usage: load_run.sh N spread|crowd [BUILD_DIR] [options]}
kind=${2:?usage: load_run.sh N spread|crowd [BUILD_DIR] [options]}
build=${3:-build-dev}
shift $(($# < 3 ? $# : 3))

moving=0
options=()
for option in "$@"; do
  if [ "$option" = --walk ]; then
    moving=1
  else
    options+=("$option")
  fi
done

case "$kind" in
  spread) shape=(--walk 1 --flat 1) ;;
  crowd) if [ "$moving" = 1 ]; then shape=(--to-and-fro 1 --flat 1); else shape=(--walk 0); fi ;;
  *)
    echo "load_run: the second argument is spread or crowd, not $kind" >&2
    exit 2
    ;;
esac

program=$build/bench/ostrel_load
if [ ! -x "$program" ]; then
  echo "load_run: $program is not built (cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    "-DOSTREL_BENCH=ON && ninja -C $build ostrel_load)" >&2
  exit 1
fi

# A socket per player on the clients' side, and as many on the server's.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if [ "$moving" = 1 ] && [ "$kind" != crowd ]; then
  echo "load_run: --walk moves the crowd; the spread walks already" >&2
  exit 2
fi

echo "load_run: $players players, $kind$([ "$moving" = 1 ] && echo ", walking to and fro"), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$program" --clients "$players" --seconds 60 --linger 60 "${shape[@]}" "${options[@]}"
