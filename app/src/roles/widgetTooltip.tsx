// The widget's own tooltips. The window is small and its buttons change their meaning in place
// (pause becomes resume), so a tooltip is drawn by the page: its text follows the button's state
// while it shows, and it is placed inside the window instead of running past its edge.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { he } from '@tovelin/shared-config';

export type WidgetTip = 'minimize' | 'openFull' | 'pauseResume' | 'stop' | 'more';

/** The tooltip of a widget button in the recording's current state. */
export function widgetTipText(tip: WidgetTip, paused: boolean): string {
  switch (tip) {
    case 'minimize':
      return he.recording.minimize;
    case 'openFull':
      return he.recording.openFull;
    case 'pauseResume':
      return paused ? he.recording.resume : he.recording.pause;
    case 'stop':
      return he.recording.stopTooltip;
    case 'more':
      return he.recording.moreActions;
  }
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const GAP = 6;
const MARGIN = 4;

/**
 * Where a tooltip of this size goes for a button at `anchor` inside a view of `view` size: centred
 * over the button, above it when there is room, else below it, else on the roomier side; always
 * kept at least MARGIN pixels inside the view.
 */
export function placeTip(anchor: Box, size: { width: number; height: number }, view: { width: number; height: number }) {
  const clamp = (v: number, min: number, max: number) => Math.max(min, Math.min(v, max));
  const above = anchor.top - GAP - size.height;
  const below = anchor.top + anchor.height + GAP;
  let top: number;
  if (above >= MARGIN) top = above;
  else if (below + size.height <= view.height - MARGIN) top = below;
  else top = anchor.top >= view.height - anchor.top - anchor.height ? above : below;
  return {
    left: clamp(anchor.left + anchor.width / 2 - size.width / 2, MARGIN, view.width - size.width - MARGIN),
    top: clamp(top, MARGIN, view.height - size.height - MARGIN),
  };
}

const SHOW_AFTER_MS = 500;

/**
 * Hover tooltips for the widget's buttons: `tip(id)` gives a button its pointer handlers and a
 * data attribute; `element` is the tooltip to render once in the window.
 */
export function useWidgetTooltip(paused: boolean, hidden: boolean) {
  const [shown, setShown] = useState<WidgetTip | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  const clearTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => clearTimer, []);

  const tip = useCallback(
    (id: WidgetTip) => ({
      'data-tip': id,
      onMouseEnter: () => {
        clearTimer();
        timer.current = setTimeout(() => setShown(id), SHOW_AFTER_MS);
      },
      onMouseLeave: () => {
        clearTimer();
        setShown((s) => (s === id ? null : s));
      },
    }),
    [],
  );

  const text = shown !== null && !hidden ? widgetTipText(shown, paused) : null;

  // Placed after it is laid out, so that its own size is known; again whenever its text changes.
  useLayoutEffect(() => {
    if (text === null) return setPlace(null);
    const anchor = document.querySelector(`[data-tip="${shown}"]`);
    const box = ref.current;
    if (!anchor || !box) return setPlace(null);
    const a = anchor.getBoundingClientRect();
    setPlace(
      placeTip(
        { left: a.left, top: a.top, width: a.width, height: a.height },
        { width: box.offsetWidth, height: box.offsetHeight },
        { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
      ),
    );
  }, [text, shown]);

  // A button that went away (the card was minimized) takes its tooltip with it.
  useEffect(() => {
    if (shown !== null && !document.querySelector(`[data-tip="${shown}"]`)) setShown(null);
  });

  const style: CSSProperties = place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: 'hidden' };
  const element =
    text === null ? null : (
      <div ref={ref} className="widget-tooltip" role="tooltip" style={style}>
        {text}
      </div>
    );
  return { tip, element };
}
