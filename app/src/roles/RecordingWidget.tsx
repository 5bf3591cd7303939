// The floating recording widget: a small always-on-top card with the status, the clock and the
// controls. Capture runs natively and survives this window closing or failing; the discard
// confirmation runs in the main window, which this window asks for it.
import { Component, useCallback, useEffect, useRef, useState, type ErrorInfo, type MouseEvent, type MutableRefObject, type ReactNode } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { Loader2, Maximize2, Minus, MoreHorizontal, Pause, Play, Square } from 'lucide-react';
import { formatDuration, he } from '@tovelin/shared-config';
import { bridge, isDesktop, reportWidgetError, requestDiscardFromWidget, type RecordingSnapshot } from '../lib/bridge';
import { LiveRegion, PulsingDot } from '../components/ui/Display';
import { usePulse } from '../lib/motion';
import { SILENCE_WARNING_SECONDS, trackRecordingEvent, useRecording, type RecordingClockFields } from '../stores/recording';
import { useRecordingElapsed } from '../screens/recording/useRecordingElapsed';
import { dragWindowFrom, windowControl } from '../screens/recording/windowControl';
import { useWidgetTooltip } from './widgetTooltip';
import '../screens/recording/recording.css';

export const WIDGET_EXPANDED = { width: 444, height: 140 } as const;
export const WIDGET_COMPACT = { width: 196, height: 84 } as const;
export const WIDGET_MENU_EXTRA = 72;

type Tone = 'recording' | 'warning' | 'muted';

export function widgetStatus(snapshot: RecordingSnapshot, stopping: boolean): { label: string; tone: Tone } {
  if (stopping) return { label: he.recording.stopping, tone: 'muted' };
  if (snapshot.state === 'paused') return { label: he.recording.paused, tone: 'warning' };
  if (snapshot.microphone_silent_seconds > SILENCE_WARNING_SECONDS) return { label: he.recording.noMicAudio, tone: 'warning' };
  if (snapshot.system_silent_seconds > SILENCE_WARNING_SECONDS) return { label: he.recording.noSystemAudio, tone: 'warning' };
  return { label: he.recording.active, tone: 'recording' };
}

/**
 * What the card shows of the store: the card renders again only when one of these changes, not at
 * every snapshot (whose levels and counters move at each poll).
 */
function cardView(snapshot: RecordingSnapshot | null, stopping: boolean): { known: boolean; paused: boolean; label: string; tone: Tone } {
  if (!snapshot) return { known: false, paused: false, label: '', tone: 'muted' };
  return { known: true, paused: snapshot.state === 'paused', ...widgetStatus(snapshot, stopping) };
}

/** The clock's fields of the snapshot; the counter only counts when no start time is known. */
function clockView(snapshot: RecordingSnapshot | null): (RecordingClockFields & { session_id: string | null }) | null {
  if (!snapshot) return null;
  return {
    state: snapshot.state,
    session_id: snapshot.session_id,
    started_at: snapshot.started_at,
    paused_at: snapshot.paused_at,
    paused_total_ms: snapshot.paused_total_ms,
    elapsed_seconds: snapshot.started_at ? 0 : snapshot.elapsed_seconds,
  };
}

/**
 * The card's clock: the one part that changes every second renders alone. Its digits are drawn
 * from its accessible name rather than from a text node: the engine keeps its display clock running
 * for a while after every visible change of text, which a change of generated content does not do.
 * The timer role keeps the time out of announcements, as before.
 */
function WidgetClock({ value }: { value: MutableRefObject<number> }) {
  const fields = useRecording(useShallow((s) => clockView(s.snapshot)));
  const elapsed = useRecordingElapsed(fields);
  value.current = elapsed;
  return (
    <span className="widget-clock">
      <span className="ltr-num clock-digits" dir="ltr" role="timer" aria-label={formatDuration(elapsed)} />
    </span>
  );
}

interface SavedGeometry {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
}

// The shell moves windows in logical pixels and reports their position in physical ones.
const logical = (physical: number, scale: number) => Math.round(physical / (scale > 0 ? scale : 1));

export function RecordingWidget() {
  const view = useRecording(useShallow((s) => cardView(s.snapshot, s.stopping)));
  const stopping = useRecording((s) => s.stopping);
  const elapsed = useRef(0);
  const [compact, setCompact] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const saved = useRef<SavedGeometry | null>(null);
  const resizing = useRef(false);
  const restoring = useRef<Promise<void>>(Promise.resolve());
  const compactRef = useRef(compact);
  compactRef.current = compact;
  const moreRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const tooltip = useWidgetTooltip(view.paused, menuOpen);
  // The status dot pulses only in the recording tone.
  const dotPulse = usePulse(view.known && view.tone === 'recording');

  // Polling and resync: the card is current the moment it is looked at. The window spends most of
  // its life hidden, with nothing to show: then it does not poll. What it knew before it was hidden
  // (even from a poll that answered after it) may have ended meanwhile, so it is dropped on either
  // side of the hidden spell, and a shown window asks at once.
  useEffect(() => {
    const shown = () => document.visibilityState !== 'hidden';
    let wasShown = shown();
    const follow = () => {
      const store = useRecording.getState();
      const now = shown();
      if (now !== wasShown) useRecording.setState({ snapshot: null });
      wasShown = now;
      if (now) {
        store.startPolling();
        void store.poll();
      } else {
        store.stopPolling();
      }
    };
    follow();
    const resync = () => {
      if (shown()) void useRecording.getState().poll();
    };
    document.addEventListener('visibilitychange', follow);
    window.addEventListener('focus', resync);
    let offFocus: (() => void) | undefined;
    let active = true;
    void windowControl
      .onFocusChanged((focused) => {
        if (focused) resync();
      })
      .then((off) => (active ? (offFocus = off) : off()));
    return () => {
      active = false;
      offFocus?.();
      document.removeEventListener('visibilitychange', follow);
      window.removeEventListener('focus', resync);
      useRecording.getState().stopPolling();
    };
  }, []);

  // Expanded with the menu closed is the normal size; this also restores it after the menu.
  useEffect(() => {
    if (!compact && !menuOpen) void windowControl.setSize(WIDGET_EXPANDED.width, WIDGET_EXPANDED.height);
  }, [compact, menuOpen]);

  const closeMenu = useCallback(async () => {
    setMenuOpen(false);
    moreRef.current?.focus();
    const geometry = saved.current;
    if (!geometry || resizing.current) return restoring.current;
    saved.current = null;
    restoring.current = (async () => {
      await windowControl.setPosition(logical(geometry.x, geometry.scale), logical(geometry.y, geometry.scale));
      if (!compactRef.current) await windowControl.setSize(WIDGET_EXPANDED.width, WIDGET_EXPANDED.height);
    })();
    return restoring.current;
  }, []);

  const openMenu = async () => {
    if (resizing.current || useRecording.getState().stopping) return;
    trackRecordingEvent('recording_discard_menu_opened', { source: 'widget' });
    resizing.current = true;
    try {
      const [scale, position, size] = await Promise.all([
        windowControl.scaleFactor(),
        windowControl.outerPosition(),
        windowControl.outerSize(),
      ]);
      if (position && size) {
        const s = scale && scale > 0 ? scale : 1;
        saved.current = { x: position.x, y: position.y, width: size.width, height: size.height, scale: s };
        await windowControl.setSize(WIDGET_EXPANDED.width, WIDGET_EXPANDED.height + WIDGET_MENU_EXTRA);
        // Up by the menu's height, so the card stays where it was and the menu has room above it.
        await windowControl.setPosition(logical(position.x, s), logical(position.y, s) - WIDGET_MENU_EXTRA);
      }
    } finally {
      resizing.current = false;
      setMenuOpen(true);
    }
  };

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: globalThis.MouseEvent) => {
      const t = e.target as Node;
      if (menuRef.current?.contains(t) || moreRef.current?.contains(t)) return;
      void closeMenu();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void closeMenu();
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen, closeMenu]);

  const toggleCompact = async () => {
    if (menuOpen) await closeMenu();
    const next = !compact;
    setCompact(next);
    const size = next ? WIDGET_COMPACT : WIDGET_EXPANDED;
    await windowControl.setSize(size.width, size.height);
  };

  const requestDiscard = async () => {
    if (useRecording.getState().stopping) return;
    await closeMenu();
    await requestDiscardFromWidget({ elapsedSeconds: elapsed.current, wasPaused: useRecording.getState().snapshot?.state === 'paused' }).catch(() => {});
    await bridge.showMainWindow().catch(() => {});
  };

  const onCardMouseDown = (e: MouseEvent<HTMLDivElement>) => dragWindowFrom(e);

  if (!view.known) {
    return (
      <div className={`widget-shell${compact ? ' widget-shell-compact' : ''}`}>
        <div className="widget-card widget-card-loading">
          <Loader2 className="spin" aria-hidden="true" />
          <span className="sr-only">{he.common.loading}</span>
        </div>
      </div>
    );
  }

  const { label, tone, paused } = view;
  const store = useRecording.getState();
  const clock = <WidgetClock value={elapsed} />;
  const dot = <span ref={dotPulse} className={`rec-dot rec-dot-${tone}`} aria-hidden="true" />;
  const stopButton = (size: number) => (
    <button
      type="button"
      className="widget-btn widget-btn-stop"
      style={{ width: size, height: size }}
      aria-label={he.recording.stopTooltip}
      {...tooltip.tip('stop')}
      disabled={stopping}
      onClick={() => void store.stop()}
    >
      {stopping ? <PulsingDot className="widget-stop-busy" /> : <Square size={size > 40 ? 20 : 16} fill="currentColor" aria-hidden="true" />}
    </button>
  );

  return (
    <div className={`widget-shell${compact ? ' widget-shell-compact' : ''}`}>
      <div className={`widget-card${compact ? ' widget-card-compact' : ''}`} role="group" aria-label={label} onMouseDown={onCardMouseDown}>
        {compact ? (
          <>
            {dot}
            {clock}
            <span className="widget-spacer" />
            <button
              type="button"
              className="widget-btn widget-btn-plain"
              aria-label={he.recording.openFull}
              {...tooltip.tip('openFull')}
              onClick={() => void toggleCompact()}
            >
              <Maximize2 size={16} aria-hidden="true" />
            </button>
            {stopButton(36)}
          </>
        ) : (
          <>
            <button
              type="button"
              className="widget-minimize"
              aria-label={he.recording.minimizeWidget}
              {...tooltip.tip('minimize')}
              onClick={() => void toggleCompact()}
            >
              <Minus size={16} aria-hidden="true" />
            </button>
            <div className="widget-status">
              <div className="widget-status-line">
                {dot}
                <span className="widget-status-label">{label}</span>
              </div>
              {clock}
            </div>
            <div className="widget-controls">
              <button
                type="button"
                className="widget-btn widget-btn-pause"
                style={{ width: 52, height: 52 }}
                aria-label={paused ? he.recording.resume : he.recording.pause}
                {...tooltip.tip('pauseResume')}
                disabled={stopping}
                onClick={() => void (paused ? store.resume() : store.pause())}
              >
                {paused ? <Play size={20} aria-hidden="true" /> : <Pause size={20} aria-hidden="true" />}
              </button>
              {stopButton(52)}
              <div className="widget-more">
                <button
                  ref={moreRef}
                  type="button"
                  className="widget-btn widget-btn-plain"
                  aria-label={he.recording.moreActions}
                  {...tooltip.tip('more')}
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  disabled={stopping}
                  onClick={() => void (menuOpen ? closeMenu() : openMenu())}
                >
                  <MoreHorizontal size={20} aria-hidden="true" />
                </button>
                {menuOpen ? (
                  <div ref={menuRef} role="menu" aria-label={he.recording.moreActions} className="overflow-menu widget-menu">
                    <button
                      type="button"
                      role="menuitem"
                      className="overflow-menu-item overflow-menu-item-destructive"
                      onClick={() => void requestDiscard()}
                    >
                      {he.recording.discardRecording}
                    </button>
                  </div>
                ) : null}
              </div>
            </div>
          </>
        )}
        <LiveRegion message={paused ? he.recording.paused : he.recording.active} />
      </div>
      {tooltip.element}
    </div>
  );
}

/** The widget window's failure surface: the main window owns the visible message. */
export class WidgetErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    const name = error instanceof Error ? error.name : typeof error;
    const message = error instanceof Error ? error.message : String(error);
    try {
      console.error('widget_render_error', name, message);
    } catch {
      // nothing more to do
    }
    if (!isDesktop()) return;
    void reportWidgetError({ message: message || name }).catch(() => {});
    void bridge.setWidgetVisible(false).catch(() => {});
  }

  override render(): ReactNode {
    if (this.state.failed) return <div className="widget-failed" role="status" aria-label={he.errors.generic} />;
    return this.props.children;
  }
}
