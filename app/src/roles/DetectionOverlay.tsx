// The detection window's content: the always-on-top meeting-detected prompt. The native side keeps
// the last detection until it is answered, so a window shown before its page listens still finds
// it; a newer detection replaces the older one, countdown included.
import { useCallback, useEffect, useId, useRef, useState, type MouseEvent } from 'react';
import { bridge, isDesktop, onMeetingDetected, type DetectedMeetingEvent } from '../lib/bridge';
import { COUNTDOWN_TICK_MS, useRecording } from '../stores/recording';
import { CompactDetectionCard, DetectionCard, detectionTitle } from '../screens/recording/DetectionCard';
import { dragWindowFrom, windowControl } from '../screens/recording/windowControl';

export const DETECTION_EXPANDED = { width: 440, height: 460 } as const;
export const DETECTION_COMPACT = { width: 220, height: 56 } as const;

const dragFrom = (e: MouseEvent<HTMLElement>) => dragWindowFrom(e);

export function DetectionOverlay() {
  const [event, setEvent] = useState<DetectedMeetingEvent | null>(null);
  const [countdown, setCountdown] = useState<number | null>(null);
  // Restarts the countdown's timer when a newer event brings the same number of seconds.
  const [serial, setSerial] = useState(0);
  const [compact, setCompact] = useState(false);
  const starting = useRecording((s) => s.starting);
  const titleId = useId();
  const eventRef = useRef(event);
  eventRef.current = event;

  const apply = useCallback((next: DetectedMeetingEvent) => {
    setEvent(next);
    setCompact(false);
    setSerial((n) => n + 1);
    setCountdown(next.mode === 'automatic' ? next.countdownSeconds : null);
    void windowControl.setSize(DETECTION_EXPANDED.width, DETECTION_EXPANDED.height);
  }, []);

  useEffect(() => {
    if (!isDesktop()) return;
    let active = true;
    let off: (() => void) | undefined;
    bridge
      .pendingDetection()
      .then((pending) => {
        // A live event that arrived meanwhile is newer than the stored one.
        if (active && pending && eventRef.current === null) apply(pending);
      })
      .catch(() => {});
    onMeetingDetected((e) => {
      if (active) apply(e);
    })
      .then((u) => (active ? (off = u) : u()))
      .catch(() => {});
    return () => {
      active = false;
      off?.();
    };
  }, [apply]);

  const begin = useCallback(async () => {
    const current = eventRef.current;
    if (!current) return;
    setCountdown(null);
    const { candidate } = current;
    await useRecording.getState().start({
      title: candidate.suggested_title ?? undefined,
      source: candidate.source,
      detectedPlatform: candidate.platform,
    });
    // A failed start is not shown here: the user can start from the main window.
    setEvent(null);
    await bridge.setDetectionVisible(false).catch(() => {});
  }, []);

  useEffect(() => {
    if (countdown === null) return;
    if (countdown <= 0) {
      void begin();
      return;
    }
    const timer = setTimeout(() => setCountdown((c) => (c === null ? null : c - 1)), COUNTDOWN_TICK_MS);
    return () => clearTimeout(timer);
  }, [countdown, serial, begin]);

  const always = async () => {
    const current = eventRef.current;
    if (!current) return;
    await bridge.setDetectionMode(current.candidate.platform, 'automatic').catch(() => {});
    await begin();
  };

  const dismiss = async () => {
    const current = eventRef.current;
    setEvent(null);
    setCountdown(null);
    if (current) await bridge.dismissCandidate(current.candidate.platform).catch(() => {});
    await bridge.setDetectionVisible(false).catch(() => {});
  };

  const toggleCompact = () => {
    const next = !compact;
    setCompact(next);
    const size = next ? DETECTION_COMPACT : DETECTION_EXPANDED;
    void windowControl.setSize(size.width, size.height);
  };

  if (!event) return <div className="detection-empty" />;
  const { candidate } = event;

  if (compact) {
    return (
      <div className="detection-window detection-window-compact" role="dialog" aria-label={detectionTitle(candidate.display_name)}>
        <CompactDetectionCard
          displayName={candidate.display_name}
          countdown={countdown}
          onOpen={toggleCompact}
          onDismiss={() => void dismiss()}
          onMouseDown={dragFrom}
        />
      </div>
    );
  }
  return (
    <div className="detection-window" role="dialog" aria-labelledby={titleId}>
      <DetectionCard
        displayName={candidate.display_name}
        suggestedTitle={candidate.suggested_title}
        countdown={countdown}
        starting={starting}
        titleId={titleId}
        onBegin={() => void begin()}
        onAlways={() => void always()}
        onDismiss={() => void dismiss()}
        onMinimize={toggleCompact}
        onHeaderMouseDown={dragFrom}
      />
    </div>
  );
}
