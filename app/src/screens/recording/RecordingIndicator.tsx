// The main window's recording bar, above the page content on every route while a recording runs.
import { memo, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { useNavigate } from 'react-router';
import { MoreVertical, Pause, Play, Square } from 'lucide-react';
import { formatDuration, he, interpolate } from '@tovelin/shared-config';
import type { RecordingSnapshot } from '../../lib/bridge';
import { Button, IconButton } from '../../components/ui/Button';
import { LiveRegion, Ltr } from '../../components/ui/Display';
import { ltrNumbers } from '../../components/ltrText';
import { SILENCE_WARNING_SECONDS, trackRecordingEvent, useRecording } from '../../stores/recording';
import { useRecordingElapsed } from './useRecordingElapsed';
import { usePulse } from '../../lib/motion';
import { DiscardRecordingDialog } from './DiscardRecordingDialog';
import './recording.css';

/** The silence line's channel and seconds, or null while both channels are heard. */
export function silenceWarning(snapshot: RecordingSnapshot): string | null {
  const mic = snapshot.microphone_silent_seconds;
  const system = snapshot.system_silent_seconds;
  let channel: string;
  if (mic > SILENCE_WARNING_SECONDS) channel = he.recording.micChannel;
  else if (system > SILENCE_WARNING_SECONDS) channel = he.recording.systemChannel;
  else return null;
  return interpolate(he.recording.silenceWarning, { channel, seconds: Math.floor(Math.max(mic, system)) });
}

/** The bar's clock: the one part that changes every second renders alone. */
function BarClock({ snapshot, value }: { snapshot: RecordingSnapshot; value: MutableRefObject<number> }) {
  const elapsed = useRecordingElapsed(snapshot);
  value.current = elapsed;
  return (
    <span className="recording-bar-clock">
      <Ltr>{formatDuration(elapsed)}</Ltr>
    </span>
  );
}

/** Whether the bar shows the same for both snapshots (levels and counters it does not show may differ). */
function sameBar(a: RecordingSnapshot, b: RecordingSnapshot): boolean {
  return (
    a.state === b.state &&
    a.session_id === b.session_id &&
    a.title === b.title &&
    a.started_at === b.started_at &&
    a.paused_at === b.paused_at &&
    a.paused_total_ms === b.paused_total_ms &&
    (a.started_at ? true : a.elapsed_seconds === b.elapsed_seconds) &&
    silenceWarning(a) === silenceWarning(b) &&
    a.system_audio_fell_back === b.system_audio_fell_back &&
    a.audio_device_changed === b.audio_device_changed &&
    a.audio_device_recovering === b.audio_device_recovering &&
    a.disk_warning === b.disk_warning
  );
}

export const RecordingIndicator = memo(RecordingBar, (a, b) => sameBar(a.snapshot, b.snapshot));

function RecordingBar({ snapshot }: { snapshot: RecordingSnapshot }) {
  const navigate = useNavigate();
  const stopping = useRecording((s) => s.stopping);
  const discarding = useRecording((s) => s.discarding);
  const pause = useRecording((s) => s.pause);
  const resume = useRecording((s) => s.resume);
  const stop = useRecording((s) => s.stop);
  const elapsed = useRef(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const [discard, setDiscard] = useState<{ elapsed: number; wasPaused: boolean } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);

  const paused = snapshot.state === 'paused';
  const locked = stopping || discarding;
  const status = discarding
    ? he.recording.discarding
    : stopping
      ? he.recording.stopping
      : paused
        ? he.recording.paused
        : he.recording.active;
  const dotTone = paused ? 'warning' : discarding ? 'muted' : 'recording';
  const dotPulse = usePulse(!locked);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node;
      if (menuRef.current?.contains(t) || moreRef.current?.contains(t)) return;
      setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setMenuOpen(false);
      moreRef.current?.focus();
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen]);

  const onStop = async () => {
    const result = await stop();
    if (result?.meetingId) navigate(`/processing/${result.meetingId}`);
  };

  const openMenu = () => {
    if (menuOpen) {
      setMenuOpen(false);
      return;
    }
    trackRecordingEvent('recording_discard_menu_opened', { source: 'indicator' });
    setMenuOpen(true);
  };

  const warnings: string[] = [];
  const silence = locked ? null : silenceWarning(snapshot);
  if (silence) warnings.push(silence);
  if (snapshot.system_audio_fell_back) warnings.push(he.recording.fallbackToSystem);
  if (snapshot.audio_device_changed) {
    warnings.push(snapshot.audio_device_recovering ? he.recording.deviceRecovering : he.recording.deviceChanged);
  }
  if (snapshot.disk_warning) warnings.push(he.recording.diskWarning);

  return (
    <section className="recording-bar" aria-label={status}>
      <div className="recording-bar-row">
        <span ref={dotPulse} className={`rec-dot rec-dot-${dotTone}`} aria-hidden="true" />
        <span className="recording-bar-status">{status}</span>
        <BarClock snapshot={snapshot} value={elapsed} />
        {snapshot.title ? <span className="recording-bar-title">{snapshot.title}</span> : null}
        <span className="recording-bar-spacer" />
        <Button
          variant="secondary"
          disabled={locked}
          icon={paused ? <Play size={18} /> : <Pause size={18} />}
          onClick={() => void (paused ? resume() : pause())}
        >
          {paused ? he.recording.resume : he.recording.pause}
        </Button>
        <Button variant="recording" busy={stopping} disabled={locked} icon={<Square size={16} />} onClick={() => void onStop()}>
          {he.recording.stop}
        </Button>
        <div className="recording-bar-more">
          <IconButton
            ref={moreRef}
            label={he.recording.moreActions}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            disabled={locked}
            onClick={openMenu}
          >
            <MoreVertical size={20} aria-hidden="true" />
          </IconButton>
          {menuOpen ? (
            <div ref={menuRef} role="menu" aria-label={he.recording.moreActions} className="overflow-menu recording-bar-menu">
              <button
                type="button"
                role="menuitem"
                className="overflow-menu-item overflow-menu-item-destructive"
                onClick={() => {
                  setMenuOpen(false);
                  setDiscard({ elapsed: elapsed.current, wasPaused: paused });
                }}
              >
                {he.recording.discardRecording}
              </button>
            </div>
          ) : null}
        </div>
      </div>
      {warnings.length > 0 ? (
        <ul className="recording-bar-warnings">
          {warnings.map((w) => (
            <li key={w} className="recording-bar-warning">
              {ltrNumbers(w)}
            </li>
          ))}
        </ul>
      ) : null}
      <LiveRegion message={paused ? he.recording.paused : he.recording.active} />
      <DiscardRecordingDialog
        open={discard !== null}
        onClose={() => setDiscard(null)}
        elapsedSeconds={discard?.elapsed ?? 0}
        source="indicator"
        wasPaused={discard?.wasPaused ?? false}
      />
    </section>
  );
}
