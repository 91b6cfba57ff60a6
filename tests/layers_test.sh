#!/usr/bin/env bash
# The program's layers depend downward only: a file of src/<layer>/ includes headers of its
# own layer and the layers below, never one above; src/main.cpp alone sees every layer.
# Checked twice: in the sources (quoted, angled and relative includes), and in the build,
# whose header view of each layer must not let a higher layer's header compile.
#   layers_test.sh BUILD_FOLDER
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
layers=(utils process_frame n2_transport relay service_api)  # bottom to top

rank_of() {  # rank_of LAYER: its position bottom up, or nothing when it is not a layer
  local i
  for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && echo "$i"; done
}

# upward_includes ROOT: prints "file: include" for every include of a higher layer under ROOT
# (a tree laid out like src/), and every file outside a layer folder but main.cpp.
upward_includes() {
  local root=$1 file rel layer rank target resolved target_layer target_rank
  while IFS= read -r -d '' file; do
    rel=${file#"$root"/}
    layer=${rel%%/*}
    if [[ $rel != */* ]]; then
      [[ $rel == main.cpp ]] || echo "$rel: outside every layer folder"
      continue
    fi
    rank=$(rank_of "$layer")
    [[ -n $rank ]] || { echo "$rel: in no known layer"; continue; }
    while IFS= read -r target; do
      resolved=$(realpath -m "$(dirname "$file")/$target")
      if [[ -e $resolved && $resolved == "$root"/* ]]; then
        target_layer=${resolved#"$root"/}
      else
        target_layer=$target
      fi
      target_layer=${target_layer%%/*}
      target_rank=$(rank_of "$target_layer")
      if [[ -n $target_rank ]] && ((target_rank > rank)); then echo "$rel: $target"; fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/p' "$file")
  done < <(find "$root" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print0)
}

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# --- the checker itself finds what it must find ------------------------------------------------
fixture=$(mktemp -d /tmp/layers-test.XXXXXX)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture"/{utils,process_frame,relay,service_api/api}
printf '#pragma once\n' >"$fixture/relay/app.h"
printf '#include "relay/app.h"\n' >"$fixture/utils/named.h"
printf '#include "../relay/app.h"\n' >"$fixture/process_frame/relative.cpp"
printf '#include <relay/app.h>\n' >"$fixture/utils/angled.cpp"
printf '#include "relay/app.h"\n#include "../../utils/named.h"\n' >"$fixture/service_api/api/fine.cpp"
printf '#include "service_api/api/fine.cpp"\n' >"$fixture/main.cpp"
printf 'int x;\n' >"$fixture/stray.cpp"
found=$(upward_includes "$fixture" | sort)
expected=$(printf '%s\n' "process_frame/relative.cpp: ../relay/app.h" "stray.cpp: outside every layer folder" \
  "utils/angled.cpp: relay/app.h" "utils/named.h: relay/app.h" | sort)
[[ $found == "$expected" ]] || fail "the checker found:"$'\n'"$found"$'\n'"instead of:"$'\n'"$expected"

# --- the sources -------------------------------------------------------------------------------
found=$(upward_includes "$source_dir/src")
[[ -z $found ]] || fail "upward includes in src/:"$'\n'"$found"

# --- the build: each layer's header view hides the layers above it -----------------------------
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -x $compiler ]] || compiler=c++
for low in "${!layers[@]}"; do
  view=$build/layer_headers/${layers[$low]}
  [[ -d $view ]] || { fail "no header view $view"; continue; }
  for high in "${!layers[@]}"; do
    header=$(cd "$source_dir/src" && find "${layers[$high]}" -maxdepth 1 -name '*.h' | sort | head -n 1)
    [[ -n $header ]] || continue
    if printf '#include "%s"\n' "$header" | "$compiler" -std=c++17 -fsyntax-only -x c++ -I "$view" - 2>/dev/null; then
      ((high > low)) && fail "${layers[$low]} can include $header"
    else
      ((high <= low)) && fail "${layers[$low]} cannot include its own or a lower layer's $header"
    fi
  done
done

((failures == 0)) && echo "layers depend downward only"
exit $((failures > 0))
