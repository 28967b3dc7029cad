#!/usr/bin/env bash
# The folder orders of core/src and server/src: the table under "## Folder order" in each tree's
# README.md says which folders each folder sits on. A file may include the headers of its own
# folder and of every folder its folder sits on, directly or through others. A subfolder belongs
# to its folder unless it has a row of its own. Fails on an include the table does not allow, on
# a folder with no row, and on a table that goes round in a circle. Only includes of the tree's
# own files are checked (server/src may include core/src anywhere); tests are not checked.
#
#   bash scripts/check_order.sh [BUILD_DIR]
#
# Given a build directory (after its build, unity batches or not), it also reads the objects of
# core/src, server/src and the program (scripts/check_order_objects.py): it fails when a
# folder declares what another folder defines (a header of one folder, a body in another), and
# when a folder's code uses a symbol defined in a folder it does not sit on, which a forward
# declaration hides from the include check. A tree's table under "## Declared below, defined
# above" names the pairs it lets be: a folder that declares, and calls through its own
# declarations, what the folder above it defines.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1-}
if [ -n "$build" ] && [ ! -d "$build" ]; then
  echo "check_order: no build directory $build" >&2
  exit 2
fi

status=0
reach_table=""  # for the objects' check: tree, folder and the folders it may reach, a line each
fail() {
  echo "check_order: $*" >&2
  status=1
}

check_tree() {
  local src=$1
  local table=$src/README.md
  local -A below=()  # folder -> the folders it sits on, space-separated
  in_section=0
  while IFS= read -r line; do
    case "$line" in
      "## Folder order"*) in_section=1; continue ;;
      "## "*) in_section=0; continue ;;
    esac
    [ "$in_section" = 1 ] || continue
    [[ "$line" =~ ^\|\ *\`?([a-z_/]+)\`?\ *\|([^|]*)\|\ *$ ]] || continue
    folder=${BASH_REMATCH[1]}
    [ "$folder" = folder ] && continue  # the heading row
    deps=${BASH_REMATCH[2]//[\`,]/ }
    deps=${deps//—/ }  # a folder that sits on none
    read -ra deps_list <<<"$deps"
    below[$folder]=${deps_list[*]-}
  done <"$table"
  if [ ${#below[@]} -eq 0 ]; then
    fail "no folder order found in $table"
    return
  fi
  # The pairs the objects' check lets be: a folder that declares what a folder above it defines.
  in_section=0
  while IFS= read -r line; do
    case "$line" in
      "## Declared below, defined above"*) in_section=1; continue ;;
      "## "*) in_section=0; continue ;;
    esac
    [ "$in_section" = 1 ] || continue
    [[ "$line" =~ ^\|\ *\`?([a-z_/]+)\`?\ *\|\ *\`?([a-z_/]+)\`?\ *\|\ *$ ]] || continue
    [ "${BASH_REMATCH[1]}" = declares ] && continue  # the heading row
    for folder in "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"; do
      [ -n "${below[$folder]+set}" ] || fail "$folder, let declare or define for another, has no row in $table"
    done
    reach_table+="allow"$'\t'"$src"$'\t'"${BASH_REMATCH[1]}"$'\t'"${BASH_REMATCH[2]}"$'\n'
  done <"$table"

  # Every folder a folder may include: what it sits on, and what those may include.
  local -A reach=()
  reach_of() {
    local folder=$1 dep out=" "
    if [ -n "${reach[$folder]+set}" ]; then return; fi
    reach[$folder]=" (visiting) "
    for dep in ${below[$folder]}; do
      if [ -z "${below[$dep]+set}" ]; then
        fail "$folder sits on $dep, which has no row in $table"
        continue
      fi
      if [ "${reach[$dep]-}" = " (visiting) " ]; then
        fail "the order goes round: $dep sits, through others, on $folder, which sits on it"
        continue
      fi
      reach_of "$dep"
      out+="$dep ${reach[$dep]# }"
    done
    reach[$folder]=$out
  }
  for folder in "${!below[@]}"; do reach_of "$folder"; done
  for folder in "${!below[@]}"; do reach_table+="$src"$'\t'"$folder"$'\t'"${reach[$folder]}"$'\n'; done

  # The folder of the order a file or header belongs to: its longest folder with a row.
  local -A owner_of_dir=()
  owner() {
    local dir=${1%/*}
    [ "$dir" = "$1" ] && dir=.
    if [ -z "${owner_of_dir[$dir]+set}" ]; then
      local d=$dir
      while [ "$d" != . ] && [ -z "${below[$d]+set}" ]; do
        case "$d" in */*) d=${d%/*} ;; *) d=. ;; esac
      done
      owner_of_dir[$dir]=$d
    fi
    owned=${owner_of_dir[$dir]}
  }

  local -A unlisted=()
  while IFS= read -r hit; do
    file=${hit%%:*}
    include=${hit#*\"}
    include=${include%\"*}
    [ -e "$src/$include" ] || continue
    owner "${file#"$src"/}"
    from=$owned
    if [ "$from" = . ]; then
      unlisted[$(dirname "${file#"$src"/}")]=1
      continue
    fi
    owner "$include"
    to=$owned
    [ "$to" = "$from" ] && continue
    if [ "$to" = . ]; then
      unlisted[$(dirname "$include")]=1
      continue
    fi
    case "${reach[$from]}" in *" $to "*) continue ;; esac
    fail "$file includes $include, but $from does not sit on $to"
  done < <(grep -rHE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src" | sort)
  for dir in "${!unlisted[@]}"; do
    fail "$src/$dir has no row in the folder order of $table"
  done
}

check_tree core/src
check_tree server/src
if [ -n "$build" ]; then
  python3 scripts/check_order_objects.py "$build" <<<"$reach_table" || status=1
fi
exit $status
