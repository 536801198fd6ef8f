#!/usr/bin/env bash
# The include rule of translator/src, as the README's layout section writes
# it: each folder includes only its own headers, the core library's
# ("tessaline/...") and those of the folders below it. Components never
# include each other; main/ alone knows them all.
#
#   layers_test.sh check DIR    fails naming file and line of each include against the rule
#   layers_test.sh guard DIR    plants includes against the rule in a copy of DIR: each must fail
set -euo pipefail

# folder: the folders it may include besides itself.
declare -A MAY=(
  [base]=""
  [log]="base"
  [metrics]="base"
  [bus]="base log metrics"
  [filter]="base log metrics"
  [upstream]="base log metrics bus filter"
  [ipc_server]="base log metrics bus filter"
  [nats_sink]="base log metrics bus filter"
  [http]="base log metrics bus filter"
  [identity]="base log metrics bus filter"
  [verify]="base log metrics bus filter identity"
  [main]="base log metrics bus filter upstream ipc_server nats_sink http identity verify"
)

check() {
  local src=$1 bad=0 file folder line n target
  while IFS= read -r file; do
    local rel=${file#"$src"/}
    if [[ $rel != */* ]]; then folder=""; else folder=${rel%%/*}; fi
    if [[ -n $folder && -z ${MAY[$folder]+set} ]]; then
      echo "$rel:1: the folder $folder/ has no place in the include rule"
      bad=1
      continue
    fi
    n=0
    while IFS= read -r line; do
      n=$((n + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
      target=${BASH_REMATCH[1]}
      [[ $target == */* ]] || continue  # a file beside this one
      local top=${target%%/*}
      [[ $top == tessaline ]] && continue
      [[ -n $folder && $top == "$folder" ]] && continue
      if [[ -z $folder ]]; then
        echo "$rel:$n: includes \"$target\": files outside the folders include only the core library"
        bad=1
      elif [[ " ${MAY[$folder]} " != *" $top "* ]]; then
        echo "$rel:$n: includes \"$target\": $folder/ may include only ${MAY[$folder]:-the core library}"
        bad=1
      fi
    done <"$file"
  done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
  return $bad
}

guard() {
  local src=$1 tmp out
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  check "$src" >/dev/null || { echo "FAIL: the tree itself breaks the rule"; return 1; }
  # file to plant into | the include planted | what the report must say
  local cases=(
    "upstream/session.cpp|nats_sink/sink.hpp|upstream/session.cpp:3: includes \"nats_sink/sink.hpp\""
    "nats_sink/subject.cpp|upstream/session.hpp|nats_sink/subject.cpp:3: includes \"upstream/session.hpp\""
    "bus/event_bus.hpp|upstream/settings.hpp|bus/event_bus.hpp:3: includes \"upstream/settings.hpp\""
    "log/log.hpp|metrics/metrics.hpp|log/log.hpp:3: includes \"metrics/metrics.hpp\""
    "base/text.hpp|log/log.hpp|base/text.hpp:3: includes \"log/log.hpp\""
    "http/server.cpp|main/config.hpp|http/server.cpp:3: includes \"main/config.hpp\""
    "ipc_server/ipc_server.cpp|http/server.hpp|ipc_server/ipc_server.cpp:3: includes \"http/server.hpp\""
  )
  local c file planted want fails=0
  for c in "${cases[@]}"; do
    IFS='|' read -r file planted want <<<"$c"
    rm -rf "$tmp/src" && cp -r "$src" "$tmp/src"
    sed -i "3i #include \"$planted\"" "$tmp/src/$file"
    if out=$(check "$tmp/src"); then
      echo "FAIL: $file including $planted passed"; fails=1
    elif [[ $out != *"$want"* ]]; then
      echo "FAIL: $file including $planted: the report does not name the file and line:"; echo "$out"; fails=1
    fi
  done
  # A folder the rule does not name is refused, so that a new room gets a place.
  rm -rf "$tmp/src" && cp -r "$src" "$tmp/src"
  mkdir "$tmp/src/attic" && echo '#include "base/text.hpp"' >"$tmp/src/attic/old.cpp"
  if out=$(check "$tmp/src"); then echo "FAIL: an unknown folder passed"; fails=1
  elif [[ $out != *"attic/old.cpp:1:"* ]]; then echo "FAIL: the unknown folder is not named: $out"; fails=1; fi
  [[ $fails == 0 ]] && echo "ok: every planted include was refused"
  return $fails
}

case ${1:-} in
  check) check "$2" && echo "ok: every include keeps the rule" ;;
  guard) guard "$2" ;;
  *) echo "usage: $0 check|guard DIR" >&2; exit 2 ;;
esac
