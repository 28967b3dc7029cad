#!/usr/bin/env bash
# A load run against the `server` program itself (run by hand, never in CI): the program starts
# with a temporary flat world and max_players = N, then ostrel_load's clients (--server) log in
# and walk for S seconds as in load_run.sh's spread. Prints the clients' report, then the
# program's processor time by thread over the walk (from /proc), the main thread among them.
#
#   bash bench/load_program.sh N [SECONDS] [BUILD_DIR]
#
# BUILD_DIR defaults to build-dev, as load_run.sh's; make it and build both programs first:
#   cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BENCH=ON
#   ninja -C build-dev server ostrel_load
set -euo pipefail
cd "$(dirname "$0")/.."

players=${1:?usage: load_program.sh N [SECONDS] [BUILD_DIR]}
seconds=${2:-60}
build=${3:-build-dev}
for program in "$build/app/server" "$build/bench/ostrel_load"; do
  if [ ! -x "$program" ]; then
    echo "load_program: $program is not built (cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
      "-DOSTREL_BENCH=ON && ninja -C $build server ostrel_load)" >&2
    exit 1
  fi
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

dir=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/server.toml" <<EOF
bind_addr = "127.0.0.1:$port"
world_path = "$dir/world"
seed = 12345
max_players = $((players + 1))
mods_path = "$PWD/examples/mods"
view_distance = 4
vertical_view_distance = 2
[world_options]
"example:terrain" = "flat"
EOF

NO_COLOR=1 OSTREL_LOG=info "$build/app/server" --config "$dir/server.toml" > "$dir/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 600); do
  grep -q "server listening" "$dir/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/server.log"; exit 1; }
  sleep 0.1
done
fingerprint=$(grep -o 'fingerprint=[0-9a-f]\{64\}' "$dir/server.log" | head -1 | cut -d= -f2)

# Each thread of the program: "tid name ticks" (user + system).
threads() {
  for t in /proc/"$server_pid"/task/*; do
    awk -v tid="$(basename "$t")" '{ s = $0; sub(/^[^)]*\) /, "", s); split(s, f, " ");
      n = $0; sub(/^[^(]*\(/, "", n); sub(/\).*$/, "", n); gsub(/ /, "_", n);
      print tid, n, f[12] + f[13] }' "$t/stat" 2>/dev/null || true
  done
}

echo "load_program: $players players against the server program (pid $server_pid), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/ostrel_load" --server "127.0.0.1:$port" --fingerprint "$fingerprint" --clients "$players" \
  --seconds "$seconds" --walk 1 --flat 1 > "$dir/clients.txt" 2>&1 &
clients=$!
# Until the clients print `line` (the walk begins, ends), or they are gone.
until_clients_say() {
  while ! grep -q "^$1" "$dir/clients.txt" 2>/dev/null; do
    kill -0 "$clients" 2>/dev/null || break
    sleep 0.2
  done
}
until_clients_say joined
threads > "$dir/before"
began=$(date +%s.%N)
until_clients_say ended
threads > "$dir/after"
ended=$(date +%s.%N)
wait "$clients" || true
grep -v '^joined$\|^ended$\|^summary-\|^chunk-union ' "$dir/clients.txt" | sed 's/^/  /'
echo "  the server program's threads over the walk, cores (the main thread is the one whose id is the process's):"
python3 - "$dir/before" "$dir/after" "$began" "$ended" "$server_pid" "$(getconf CLK_TCK)" <<'EOF'
import sys, collections
def read(path):
    out = {}
    for line in open(path):
        tid, name, ticks = line.split()
        out[tid] = (name, int(ticks))
    return out
before, after = read(sys.argv[1]), read(sys.argv[2])
seconds = float(sys.argv[4]) - float(sys.argv[3])
pid, hz = sys.argv[5], float(sys.argv[6])
kinds = collections.OrderedDict()
for tid, (name, ticks) in sorted(after.items(), key=lambda kv: int(kv[0])):
    used = (ticks - before.get(tid, (name, 0))[1]) / hz / seconds
    kind = "main thread" if tid == pid else name.rstrip("0123456789-")
    n, c = kinds.get(kind, (0, 0.0))
    kinds[kind] = (n + 1, c + used)
for kind, (n, c) in kinds.items():
    print(f"    {kind} ({n} threads) {c:.2f}")
EOF
