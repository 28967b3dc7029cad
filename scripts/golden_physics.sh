#!/usr/bin/env bash
# Builds the body trace (400 ticks of movement, crowds, rides and replication, then seat offsets,
# look directions and aim distances over sweeps of facings) with g++ and
# clang at -O0 and -O2, and once more under UBSan with float-cast-overflow, and checks that
# every build prints the checked-in hash of every tick, and the checked-in trace file of a
# scripted 200-tick walk, jump and fall byte for byte. Players predict their own movement, so
# the step must give the same bits on every build.
#
#   scripts/golden_physics.sh          check the builds
#   scripts/golden_physics.sh --write  rewrite the golden files from the g++ -O2 build
# CXX_LIST overrides the compilers (default "g++ clang++-16"); clang 14 cannot build
# std::expected, and libstdc++ 12 needs clang below 19 told that it has C++20 concepts.
# OSTREL_RELEASE_TREE names a g++ build tree at -O2 whose trace program (server/body_trace) is
# built: it stands for the g++ -O2 build, which is not compiled again (scripts/test.sh passes
# the release stage's tree, built in the same run).
set -euo pipefail
cd "$(dirname "$0")/.."

golden=server/tests/entities/golden/body_trace.txt
golden_csv=server/tests/entities/golden/body_trace.csv
sources=(
  core/src/base/assert.cpp core/src/base/bitpack.cpp core/src/base/blake3.cpp core/src/base/error.cpp
  core/src/base/log.cpp core/src/base/num.cpp core/src/base/text.cpp core/src/detgen/trig.cpp
  core/src/world/block.cpp core/src/world/chunk.cpp core/src/world/coords.cpp
  core/src/world/permeability.cpp core/src/fluid/layer.cpp
  core/src/movement/phys.cpp core/src/movement/phys/voxels.cpp core/src/movement/phys/step.cpp
  core/src/movement/phys/swim.cpp core/src/movement/phys/crowd.cpp core/src/movement/phys/ray.cpp
  core/src/movement/ent.cpp core/src/movement/ent/component.cpp core/src/movement/ent/replicate.cpp
  core/src/movement/ent/replicate_tracker.cpp core/src/movement/ent/replicate_turns.cpp
  core/src/movement/ent/mount.cpp core/src/movement/sight.cpp
  server/src/entities/population.cpp server/src/sim/trace.cpp
  core/tests/support/voxel_world.cpp server/tests/support/body_trace.cpp
  server/tests/entities/golden/body_trace_main.cpp
)
common=(-std=c++2b -ffp-contract=off -fno-fast-math -Icore/src -Iserver/src -Icore/tests -Iserver/tests)
sanitize=(-fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# All the sources in one translation unit, as a unity build does: a quarter of the compile
# time, and the step uses no library function whose compile-time folding could differ.
printf '#include "%s"\n' "${sources[@]/#/$PWD/}" > "$work/trace_all.cpp"

# build NAME CXX FLAG...: compiled, linked and run into $work/NAME.txt and $work/NAME.csv.
build() {
  local name=$1 cxx=$2
  shift 2
  local flags=("${common[@]}" "$@")
  if [[ $cxx == clang* ]] && (($("$cxx" -dumpversion | cut -d. -f1) < 19)); then
    flags+=(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
  fi
  mkdir -p "$work/$name"
  "$cxx" "${flags[@]}" -c "$work/trace_all.cpp" -o "$work/$name/trace.o"
  "$cxx" "$@" "$work/$name/trace.o" -lfmt -o "$work/$name/trace"
  "$work/$name/trace" > "$work/$name.txt"
  "$work/$name/trace" --csv > "$work/$name.csv"
}

if [[ ${1:-} == --write ]]; then
  build write g++ -O2
  cp "$work/write.txt" "$golden"
  cp "$work/write.csv" "$golden_csv"
  echo "wrote $golden and $golden_csv"
  exit 0
fi

status=0
# compare LABEL GOLDEN GOT: one line of verdict, and the first differing lines.
compare() {
  if cmp -s "$3" "$2"; then
    echo "$1 matches"
  else
    echo "$1 differs from $2"
    diff "$2" "$3" | head -4 || true
    status=1
  fi
}
check() {
  compare "body trace: $1" "$golden" "$work/$1.txt"
  compare "body trace file: $1" "$golden_csv" "$work/$1.csv"
}

# reuse NAME PROGRAM: an already built trace program run into $work/NAME.txt and $work/NAME.csv.
reuse() {
  "$2" > "$work/$1.txt"
  "$2" --csv > "$work/$1.csv"
}

read -r -a compilers <<< "${CXX_LIST:-g++ clang++-16}"
for cxx in "${compilers[@]}"; do
  for opt in -O0 -O2; do
    if [[ $cxx == g++ && $opt == -O2 && -n ${OSTREL_RELEASE_TREE:-} ]]; then
      reuse "$cxx$opt" "$OSTREL_RELEASE_TREE/server/body_trace"
      check "$cxx$opt"
      continue
    fi
    build "$cxx$opt" "$cxx" "$opt"
    check "$cxx$opt"
  done
done
build "g++-ubsan" g++ -O1 "${sanitize[@]}"
check "g++-ubsan"
exit $status
