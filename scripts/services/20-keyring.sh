# A Secret Service for the keyring tests: gnome-keyring on the private session bus of 10-dbus.sh,
# its login keyring created and unlocked with a throw-away password. The daemon's home and XDG
# folders live under "$TOVELIN_SERVICES_DIR", so the user's own keyrings are never touched.
# Exports TOVELIN_KEYRING_PASSWORD (tests that lock the keyring unlock it again with it) and
# TOVELIN_KEYRING_CONTROL (the daemon's control folder, where `--unlock` finds it).
[[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || { echo "20-keyring: no session bus" >&2; return 1; }
keyring_home="$TOVELIN_SERVICES_DIR/keyring-home"
mkdir -p "$keyring_home/config" "$keyring_home/data" "$keyring_home/cache" "$keyring_home/runtime"
chmod 700 "$keyring_home/runtime"
TOVELIN_KEYRING_PASSWORD=$(head -c 18 /dev/urandom | base64)
TOVELIN_KEYRING_CONTROL="$keyring_home/runtime/keyring"
export TOVELIN_KEYRING_PASSWORD TOVELIN_KEYRING_CONTROL
printf '%s' "$TOVELIN_KEYRING_PASSWORD" |
  HOME="$keyring_home" XDG_CONFIG_HOME="$keyring_home/config" XDG_DATA_HOME="$keyring_home/data" \
    XDG_CACHE_HOME="$keyring_home/cache" XDG_RUNTIME_DIR="$keyring_home/runtime" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    --control-directory="$TOVELIN_KEYRING_CONTROL" >"$keyring_home/daemon.log" 2>&1 &
echo $! >>"$TOVELIN_SERVICES_DIR/keyring.pid"

# Ready once the service owns its name and its default collection answers unlocked.
keyring_ready() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true' || return 1
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
    grep -q 'object path "/org/freedesktop/secrets/collection/'
}
keyring_deadline=$((SECONDS + 30))
until keyring_ready; do
  if ((SECONDS >= keyring_deadline)); then
    echo "20-keyring: gnome-keyring did not come up; its log:" >&2
    cat "$keyring_home/daemon.log" >&2
    unset -f keyring_ready
    unset keyring_home keyring_deadline
    return 1
  fi
  sleep 0.1
done
unset -f keyring_ready
unset keyring_home keyring_deadline
