# An EWMH window manager on the private display, for the tests that watch what only a window
# manager does: always-on-top stacking, moves and drags, frame extents. Off unless asked for
# (TOVELIN_TEST_WM=openbox): the desktop-scan tests play the window manager themselves and write
# the root's client lists by hand, which a real one would overwrite.
if [[ ${TOVELIN_TEST_WM:-} == openbox ]]; then
  wm_dir="$TOVELIN_SERVICES_DIR/openbox"
  mkdir -p "$wm_dir"
  HOME="$wm_dir" XDG_CONFIG_HOME="$wm_dir" openbox --sm-disable >"$wm_dir/openbox.log" 2>&1 &
  echo $! >>"$TOVELIN_SERVICES_DIR/openbox.pid"
  wm_ready=0
  for _ in $(seq 1 300); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then wm_ready=1; break; fi
    sleep 0.1
  done
  if ((wm_ready == 0)); then
    echo "openbox did not take the display $DISPLAY" >&2
    cat "$wm_dir/openbox.log" >&2
    unset wm_dir wm_ready
    return 1
  fi
  unset wm_dir wm_ready
fi
