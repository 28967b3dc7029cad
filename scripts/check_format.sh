#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format 16 makes of it (.clang-format).
# The version is pinned: another clang-format lays some constructs out differently. The
# settings move no token but the includes, sorted within each block: using-declarations keep
# their order, and string literals are not split.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-16
if ! command -v "$formatter" >/dev/null; then
  echo "check_format.sh: $formatter is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' |
  xargs -0 -P "$(nproc)" -n 64 "$formatter" --dry-run -Werror 2>"$report"; then
  grep -E '^[^ ].*: error:' "$report" | cut -d: -f1 | sort -u | sed 's/^/check_format.sh: not formatted: /' >&2
  echo "check_format.sh: to format them: git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -0 $formatter -i" >&2
  exit 1
fi
