# A private X display for the tests that open windows or read window titles; its screen is
# TOVELIN_TEST_SCREEN (width x height x depth, default 1280x900x24).
# Keys do not repeat: on a busy machine a key that a test presses and releases can stay down
# longer than the repeat delay, and the page would read it twice.
xvfb_fifo="$TOVELIN_SERVICES_DIR/xvfb-display"
mkfifo "$xvfb_fifo"
Xvfb -displayfd 3 -screen 0 "${TOVELIN_TEST_SCREEN:-1280x900x24}" -nolisten tcp -noreset -r 3>"$xvfb_fifo" >/dev/null 2>&1 &
echo $! >>"$TOVELIN_SERVICES_DIR/xvfb.pid"
xvfb_display=$(timeout 30 head -n 1 "$xvfb_fifo") || { echo "Xvfb did not start" >&2; return 1; }
export DISPLAY=":$xvfb_display"
unset xvfb_fifo xvfb_display
# This display has no GPU: WebKit's GPU painting runs on Mesa's software rasterizer, whose painting
# threads now and then crash the web process (a segmentation fault in swrast_dri, on a
# SkiaGPUWorker thread, under the real-shell tests). Pages paint on the CPU here.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
