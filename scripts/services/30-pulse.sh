# A private PulseAudio daemon for the audio tests: two null sinks ("speakers", and "micfeed"
# whose monitor is remapped into the source "mic"), anonymous access on a socket of this run.
# Play into the microphone with `paplay --device=micfeed`, into the speakers with
# `--device=speakers`.
pulse_dir="$TOVELIN_SERVICES_DIR/pulse"
mkdir -p "$pulse_dir/runtime" "$pulse_dir/state"
cat >"$pulse_dir/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed
load-module module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic
PA
XDG_RUNTIME_DIR="$pulse_dir/runtime" PULSE_STATE_PATH="$pulse_dir/state" HOME="$pulse_dir" \
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F "$pulse_dir/test.pa" \
  --use-pid-file=no --log-target=stderr --log-level=error >"$pulse_dir/daemon.log" 2>&1 &
echo $! >>"$TOVELIN_SERVICES_DIR/pulse.pid"
export PULSE_SERVER="unix:$pulse_dir/native"
pulse_ready=0
for _ in $(seq 1 300); do
  if pactl info >/dev/null 2>&1; then pulse_ready=1; break; fi
  sleep 0.1
done
if ((pulse_ready == 0)); then
  echo "PulseAudio did not answer on $PULSE_SERVER" >&2
  cat "$pulse_dir/daemon.log" >&2
  unset pulse_dir pulse_ready
  return 1
fi
unset pulse_dir pulse_ready
