#!/usr/bin/env bash
# Sets up, builds and runs the tests as CI does. Stages, in this order; with none named, all but
# checked, which doubles the time (scripts/test.sh release tsan runs two):
#   release  build/       the everyday build, warnings as errors, in unity batches, with the
#                         benchmark programs (compiled, not run); every test, those that load
#                         the machine (label "serial") one at a time after the others
#   golden   (a temp dir) the body trace built with g++ and clang at -O0 and -O2 and under UBSan
#                         gives the checked-in bits (scripts/golden_physics.sh), and so do the
#                         generation math builds (scripts/detgen_golden.sh)
#   checked  build-asan/  ASan and UBSan, assertions on, full debug info, in unity batches;
#                         every test
#   fuzz     build-fuzz/  clang 16 with ASan and UBSan and its thread-safety analysis as errors:
#                         the libraries, the program's objects and the libFuzzer targets (no
#                         tests); each target runs its corpus under fuzz/corpus and a fixed number
#                         of seeded random inputs, two targets at a time; the `game` table's
#                         target must call every documented function while mods load and in the
#                         tick
#   tsan     build-tsan/  ThreadSanitizer: the libraries and the test files holding stress
#                         tests; runs *Stress*
# OSTREL_SANITIZE=1 runs the checked stage alone. First, scripts/check_internal.sh checks that
# internal headers stay in their folders, and scripts/check_order.sh that the folders of core/src
# and server/src include only the folders below them (the folder order in each README.md), and
# scripts/check_format.sh that every C++ file is laid out as clang-format 16 lays it out. The
# release stage runs scripts/check_order.sh again on its objects once built: no folder declares
# what another defines, and none uses what a folder above it defines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BENCH=OFF "$@" >/dev/null
}

# Sources a unity batch holds in the release, fuzz and tsan builds: twice the default, so the
# headers and the templates a target's files share are compiled half as often (the server
# library's batches take an eighth less CPU time). The checked build, with full debug
# information, keeps the default's memory per compiler.
unity_batch=32

stage_release() {
  # The benchmarks compile the tests' support code: building them here shows when an edit of
  # it breaks them.
  configure build -DOSTREL_WERROR=ON -DOSTREL_UNITY=ON -DOSTREL_UNITY_BATCH="$unity_batch" -DOSTREL_BENCH=ON
  cmake --build build
  release_tree=$PWD/build
  # The folder order again, on what the compiler made of it: declarations and bodies in one
  # folder, no use of a folder above.
  bash scripts/check_order.sh build
  # Twice the cores: at one test a core, they leave two fifths of the CPU idle while they wait on
  # the network and on timers. Then the tests that load the machine, one at a time.
  ctest --test-dir build --output-on-failure -j "$((2 * jobs))" -LE serial
  ctest --test-dir build --output-on-failure -L serial --no-tests=error
}

# Set once the release stage has built its tree in this run.
release_tree=

stage_golden() {
  # Side by side, so that each fills the other's idle tails (links, runs); reported in order,
  # and a failed body trace ends the stage before the generation check is reported. After the
  # release stage, its tree's programs are the g++ -O2 builds of both checks.
  local out physics_status=0 detgen_status=0
  out=$(mktemp -d)
  export OSTREL_RELEASE_TREE=$release_tree
  bash scripts/golden_physics.sh >"$out/physics" 2>"$out/physics.err" &
  local physics_pid=$!
  bash scripts/detgen_golden.sh >"$out/detgen" 2>"$out/detgen.err" &
  local detgen_pid=$!
  wait "$physics_pid" || physics_status=$?
  wait "$detgen_pid" || detgen_status=$?
  cat "$out/physics"
  cat "$out/physics.err" >&2
  if [ "$physics_status" -eq 0 ]; then
    cat "$out/detgen"
    cat "$out/detgen.err" >&2
  fi
  rm -rf "$out"
  [ "$physics_status" -eq 0 ] || return "$physics_status"
  return "$detgen_status"
}

stage_checked() {
  configure build-asan -DOSTREL_SANITIZE=ON -DOSTREL_UNITY=ON
  cmake --build build-asan
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

stage_tsan() {
  # g++: clang keeps a thread-local's address across a coroutine's suspension, so a coroutine
  # resumed on another thread uses the first thread's Asio allocator cache, which TSan reports.
  # -O1: a third less compile time than -O2, and TSan's reports keep their line tables.
  configure build-tsan -DOSTREL_TSAN=ON -DOSTREL_STRESS_ONLY=ON -DOSTREL_UNITY=ON -DOSTREL_UNITY_BATCH="$unity_batch" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  # Only the test programs and what they link: not the server program or the golden tools.
  mapfile -t programs < <(ninja -C build-tsan -t targets all | grep -oE '^(core|server)/ostrel_[a-z_]+_tests?:' | tr -d :)
  cmake --build build-tsan --target "${programs[@]##*/}"
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R Stress --no-tests=error
}

# Random inputs each target runs after its corpus; the seed is fixed, so a run is the same run
# each time. The `game` table's target starts a server for each input, a thousand times slower.
fuzz_runs() {
  case "$1" in
    game_api_fuzz) echo 200 ;;
    *) echo 30000 ;;
  esac
}

# The `game` table's target lists, for each input, the functions its driver called while mods
# load and those whose call returned in the tick with a player online (OSTREL_FUZZ_CALLS): every
# function api/stubs/game.lua documents must have been called while mods load, and every one that
# works once the world runs (all but the registrations, which the freeze closes) must have
# returned in the tick, got past its argument checks; else the stage fails naming those missing.
game_api_coverage() {
  local calls=$1 status=0
  local -a names runtime gaps
  mapfile -t names < <(grep -oE '^function game\.[A-Za-z0-9_.]+' api/stubs/game.lua | sed 's/^function game\.//' | sort -u)
  mapfile -t runtime < <(printf '%s\n' "${names[@]}" | grep -vE '^(register_.*|set_main_slots|set_slot_grain|bind_sound|export)$')
  mapfile -t gaps < <(comm -23 <(printf '%s\n' "${names[@]}") <(sed -n "s/^load //p" "$calls" | sort -u))
  if [ "${#gaps[@]}" -gt 0 ]; then
    echo "test.sh: game_api_fuzz: the load phase never called ${#gaps[@]} of the ${#names[@]} functions: ${gaps[*]}" >&2
    status=1
  else
    echo "test.sh: game_api_fuzz: the load phase called all ${#names[@]} functions"
  fi
  mapfile -t gaps < <(comm -23 <(printf '%s\n' "${runtime[@]}") <(sed -n "s/^tick //p" "$calls" | sort -u))
  echo "test.sh: game_api_fuzz: in the tick, $((${#runtime[@]} - ${#gaps[@]})) of the ${#runtime[@]} runtime functions returned from a call"
  if [ "${#gaps[@]}" -gt 0 ]; then
    echo "test.sh: game_api_fuzz: the tick phase never returned from ${#gaps[@]} of them: ${gaps[*]}" >&2
    status=1
  fi
  return "$status"
}

fuzz_one() {
  local target=$1 corpus found runs
  corpus="fuzz/corpus/${target%_fuzz}"
  found=$(mktemp -d)
  mkdir -p "$corpus"
  if [ "$target" = game_api_fuzz ]; then export OSTREL_FUZZ_CALLS="$found.calls"; fi
  # New inputs go to a scratch directory; the checked-in corpus is only read.
  # libFuzzer counts the corpus's inputs among its runs.
  runs=$(($(find "$corpus" -type f | wc -l) + $(fuzz_runs "$target")))
  if ! "build-fuzz/fuzz/$target" -seed=1 -runs="$runs" -timeout=60 \
    -rss_limit_mb=4096 -print_final_stats=1 "$found" "$corpus" >"$found.log" 2>&1; then
    tail -n 60 "$found.log" >&2
    echo "test.sh: $target failed; the input is in $found" >&2
    return 1
  fi
  echo "test.sh: $target: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$found.log" | grep -oE '[0-9]+$') inputs"
  if [ "$target" = game_api_fuzz ] && ! game_api_coverage "$found.calls"; then return 1; fi
  rm -rf "$found" "$found.log" "$found.calls"
}

stage_fuzz() {
  # One clang 16 build: ASan and UBSan, and the thread-safety analysis (an error in every clang
  # build) over the libraries, the program and the fuzz targets. No test is built: a sanitizer
  # build of every test is the checked stage's. -O1, as libFuzzer builds usually are: a fifth less
  # compile time than -O2, for runs a few seconds longer.
  configure build-fuzz -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_UNITY=ON -DOSTREL_UNITY_BATCH="$unity_batch" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  mapfile -t targets < <(ninja -C build-fuzz -t targets all | grep -oE '^fuzz/[a-z_]+_fuzz:' | tr -d : | sed 's|^fuzz/||')
  if [ "${#targets[@]}" -eq 0 ]; then
    echo "test.sh: no fuzz target found in build-fuzz" >&2
    return 1
  fi
  mapfile -t program < <(ninja -C build-fuzz -t targets all | grep -oE '^app/CMakeFiles/server\.dir/[^:]+\.o')
  cmake --build build-fuzz --target "${targets[@]}" -- "${program[@]}"
  export -f fuzz_one fuzz_runs game_api_coverage
  printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'fuzz_one {}'
}

if [ $# -gt 0 ]; then
  stages=("$@")
elif [ "${OSTREL_SANITIZE:-0}" = 1 ]; then
  stages=(checked)
else
  stages=(release golden fuzz tsan)
fi

for stage in "${stages[@]}"; do
  case "$stage" in
    release | golden | checked | fuzz | tsan) ;;
    *) echo "test.sh: unknown stage '$stage' (release, golden, checked, fuzz, tsan)" >&2; exit 2 ;;
  esac
done
bash scripts/check_internal.sh
bash scripts/check_order.sh
bash scripts/check_format.sh
for stage in "${stages[@]}"; do
  start=$SECONDS
  "stage_$stage"
  echo "test.sh: stage $stage passed in $((SECONDS - start)) s"
done
