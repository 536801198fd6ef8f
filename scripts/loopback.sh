# Helpers for scripts that run the service on loopback; sourced, not run.

# A TCP port on 127.0.0.1 that nothing listens on, outside the kernel's
# ephemeral range: an outgoing connection elsewhere on the machine can take an
# ephemeral port between this check and our bind.
free_port() {
  local lo=32768 hi=60999 base span p
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
  if [ "$lo" -gt 11024 ]; then base=10000 span=$((lo - 10000))
  elif [ "$hi" -lt 64511 ]; then base=$((hi + 1)) span=$((65535 - hi))
  else base=20000 span=30000
  fi
  while :; do
    p=$((base + (RANDOM * 32768 + RANDOM) % span))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# http_get_raw PORT PATH: the whole HTTP/1.0 response on standard output.
# In a subshell that ignores SIGPIPE: a server closing as the request is
# written (a service stopping) makes the write fail, not the caller's shell die.
http_get_raw() {
  (
    trap '' PIPE
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3 || exit 1
    cat <&3
  )
}

# loopback_config DIR UPSTREAM_PORT METRICS_PORT LEVEL [EXTRA TRANSLATOR KEYS...]:
# a configuration on standard output with the cursor at DIR/state/cursor and
# the socket at DIR/sock.
loopback_config() {
  local dir=$1 upstream=$2 metrics=$3 level=$4 kv
  shift 4
  printf '[logging]\nlevel = "%s"\n[translator]\n' "$level"
  printf 'upstream_url = "ws://127.0.0.1:%s/xrpc/com.atproto.sync.subscribeRepos"\n' "$upstream"
  printf 'cursor_path = "%s/state/cursor"\nipc_socket_path = "%s/sock"\n' "$dir" "$dir"
  printf 'reconnect_min_delay_ms = 20\nreconnect_max_delay_ms = 100\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
  printf '[translator.metrics]\nbind = "127.0.0.1:%s"\n' "$metrics"
}

# scratch SIGNAL: $dir, a fresh directory, and $pids, for the processes
# started in it. At exit each of them gets SIGNAL and is waited for, and the
# directory is removed (kept, and its path printed, when E2E_KEEP is set).
scratch() {
  scratch_signal=$1
  dir=$(mktemp -d)
  pids=()
  trap scratch_cleanup EXIT
}
scratch_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "-$scratch_signal" "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
