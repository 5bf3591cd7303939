# A private D-Bus session bus for the tests (keyring, tray host, notifications).
dbus_out=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1) || return 1
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$dbus_out")
export DBUS_SESSION_BUS_ADDRESS
sed -n 2p <<<"$dbus_out" >>"$TOVELIN_SERVICES_DIR/dbus.pid"
unset dbus_out
