# Starts a throw-away mosquitto broker on loopback for the demo. Source this file, then call
# demo_mosquitto_start; stop it with demo_mosquitto_stop.
#
#   DEMO_MQTT_PORT   broker port (default 18830)
#   DEMO_MQTT_CONF   more configuration lines for the broker (default none)

demo_mosquitto_start() {
  local port="${DEMO_MQTT_PORT:-18830}"
  DEMO_MQTT_DIR="$(mktemp -d -t tsd-demo-mqtt-XXXXXX)"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n%s\n' "$port" "${DEMO_MQTT_CONF:-}" >"$DEMO_MQTT_DIR/mosquitto.conf"
  /usr/sbin/mosquitto -c "$DEMO_MQTT_DIR/mosquitto.conf" >"$DEMO_MQTT_DIR/mosquitto.log" 2>&1 &
  DEMO_MQTT_PID=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "mosquitto on 127.0.0.1:$port (pid $DEMO_MQTT_PID)."
      return 0
    fi
    kill -0 "$DEMO_MQTT_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "mosquitto did not come up:" >&2
  cat "$DEMO_MQTT_DIR/mosquitto.log" >&2 || true
  return 1
}

demo_mosquitto_stop() {
  if [[ -n "${DEMO_MQTT_PID:-}" ]]; then
    kill "$DEMO_MQTT_PID" 2>/dev/null || true
    wait "$DEMO_MQTT_PID" 2>/dev/null || true
    DEMO_MQTT_PID=
  fi
  [[ -n "${DEMO_MQTT_DIR:-}" ]] && rm -rf "$DEMO_MQTT_DIR"
  DEMO_MQTT_DIR=
}
