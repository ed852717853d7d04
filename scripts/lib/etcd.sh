# Starts a throw-away etcd (Debian etcd-server) on loopback for the demo and loads the example
# configuration-centre document into it. Source this file, then call demo_etcd_start; the etcd
# stops when the calling shell exits.
#
#   DEMO_ETCD_PORT       client port (default 23790; the peer port is the next one)
#   DEMO_ETCD_DOCUMENT   document to load (default etc/platform-config.json)
#   DEMO_ETCD_KEY        key of the document (default /kelvos/config/pro.json)

demo_etcd_start() {
  local port="${DEMO_ETCD_PORT:-23790}"
  local peer=$((port + 1))
  local doc="${DEMO_ETCD_DOCUMENT:-etc/platform-config.json}"
  local key="${DEMO_ETCD_KEY:-/kelvos/config/pro.json}"
  DEMO_ETCD_DIR="$(mktemp -d -t tsd-demo-etcd-XXXXXX)"
  /usr/bin/etcd --name demo --data-dir "$DEMO_ETCD_DIR/data" \
    --listen-client-urls "http://127.0.0.1:$port" --advertise-client-urls "http://127.0.0.1:$port" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "demo=http://127.0.0.1:$peer" >"$DEMO_ETCD_DIR/etcd.log" 2>&1 &
  DEMO_ETCD_PID=$!
  trap demo_etcd_stop EXIT
  local ctl=(env ETCDCTL_API=3 /usr/bin/etcdctl --endpoints="127.0.0.1:$port" --dial-timeout=1s)
  for _ in $(seq 1 100); do
    if "${ctl[@]}" endpoint health >/dev/null 2>&1; then
      "${ctl[@]}" put -- "$key" "$(cat "$doc")" >/dev/null
      echo "etcd on 127.0.0.1:$port (pid $DEMO_ETCD_PID) holds $key from $doc."
      return 0
    fi
    kill -0 "$DEMO_ETCD_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "etcd did not come up:" >&2
  tail -n 20 "$DEMO_ETCD_DIR/etcd.log" >&2 || true
  return 1
}

demo_etcd_stop() {
  if [[ -n "${DEMO_ETCD_PID:-}" ]]; then
    kill "$DEMO_ETCD_PID" 2>/dev/null || true
    wait "$DEMO_ETCD_PID" 2>/dev/null || true
    DEMO_ETCD_PID=
  fi
  [[ -n "${DEMO_ETCD_DIR:-}" ]] && rm -rf "$DEMO_ETCD_DIR"
  DEMO_ETCD_DIR=
}
