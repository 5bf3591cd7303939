// The recording clock of every screen: whole seconds from the snapshot's wall-clock fields, read
// anew once a second while recording and once while paused (a pause holds the value still).
//
// A hidden window shows no clock, so it does not tick: the value is wall-clock based and needs no
// counting meanwhile. Shown again, the window reads the time at once and ticks on from there.
import { useEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import { CLOCK_TICK_MS, clockInputFromSnapshot, computeElapsedSeconds, type RecordingClockFields } from '../../stores/recording';

const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

export function useRecordingElapsed(snapshot: (RecordingClockFields & { session_id?: string | null }) | null): number {
  const read = () => (snapshot ? computeElapsedSeconds(clockInputFromSnapshot(snapshot), Date.now()) : 0);
  const [elapsed, setElapsed] = useState(read);
  const state = snapshot?.state;
  const sessionId = snapshot?.session_id;
  const startedAt = snapshot?.started_at;
  const pausedAt = snapshot?.paused_at;
  const pausedTotal = snapshot?.paused_total_ms;
  const counter = snapshot?.started_at ? null : snapshot?.elapsed_seconds;

  useEffect(() => {
    setElapsed(read());
    if (!snapshot || state !== 'recording') return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const follow = (changed: boolean) => {
      if (pageHidden()) {
        if (timer !== null) clearInterval(timer);
        timer = null;
        return;
      }
      if (timer !== null) return;
      // Shown again, drawn within the visibility change itself, so a window that is looked at
      // again never shows the time it was hidden at.
      if (changed) flushSync(() => setElapsed(read()));
      timer = setInterval(() => setElapsed(read()), CLOCK_TICK_MS);
    };
    follow(false);
    const onChange = () => follow(true);
    document.addEventListener('visibilitychange', onChange);
    return () => {
      document.removeEventListener('visibilitychange', onChange);
      if (timer !== null) clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state, sessionId, startedAt, pausedAt, pausedTotal, counter]);

  return snapshot ? elapsed : 0;
}
