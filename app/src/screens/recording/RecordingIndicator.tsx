// The main window's recording bar, above the page content on every route while a recording runs.
import { useEffect, useRef, useState } from 'react';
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

export function RecordingIndicator({ snapshot }: { snapshot: RecordingSnapshot }) {
  const navigate = useNavigate();
  const stopping = useRecording((s) => s.stopping);
  const discarding = useRecording((s) => s.discarding);
  const pause = useRecording((s) => s.pause);
  const resume = useRecording((s) => s.resume);
  const stop = useRecording((s) => s.stop);
  const elapsed = useRecordingElapsed(snapshot);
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
        <span className="recording-bar-clock">
          <Ltr>{formatDuration(elapsed)}</Ltr>
        </span>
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
                  setDiscard({ elapsed, wasPaused: paused });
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
