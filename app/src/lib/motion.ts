// Endless motion in a window: the recording pulse, and the rule that a hidden window moves nothing.
//
// The pulse walks its 1.6 s ease-in-out curve from full opacity down to 0.45 and back in eight
// steps of 200 ms, each held until the next. One timer per window wakes at the steps' instants and
// sets the opacity of every pulsing element, so the engine draws a frame only when a step changes
// what is shown (an endless CSS animation would keep its frame clock ticking in between), and all
// the window's dots pulse in phase. The timer runs only while a pulsing element is on the page,
// the page is shown and the system does not ask for reduced motion; under reduced motion the
// elements stand at full opacity.
//
// While the page is hidden the root element carries `data-page-hidden`, under which the
// stylesheet takes the endless animations away (the spinners, the loading placeholders), and the
// animations and transitions running at that moment are brought to their end. Shown again, the
// pulse takes the step of this moment at once and the spinners start anew.
import { useCallback, useRef } from 'react';

export const PULSE_STEP_MS = 200;
/** The pulse's opacity at each step, from its start. */
export const PULSE_OPACITY = [1, 0.93, 0.73, 0.52, 0.45, 0.52, 0.73, 0.93] as const;
export const PAGE_HIDDEN_ATTRIBUTE = 'data-page-hidden';

const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

const pulsing = new Set<HTMLElement>();
// The instant of the pulse's step 0; null while nothing pulses, so the next first dot starts full.
let origin: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let painted = -1;
let reducedQuery: MediaQueryList | null | undefined;
let installed = false;

const now = () => performance.now();

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

function reducedMotionQuery(): MediaQueryList | null {
  if (reducedQuery === undefined) {
    try {
      reducedQuery = typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION_QUERY) : null;
    } catch {
      reducedQuery = null;
    }
    reducedQuery?.addEventListener?.('change', syncPulse);
  }
  return reducedQuery;
}

function stepAt(t: number): number {
  const k = Math.floor((t - (origin ?? t)) / PULSE_STEP_MS);
  return ((k % PULSE_OPACITY.length) + PULSE_OPACITY.length) % PULSE_OPACITY.length;
}

function setOpacity(el: HTMLElement, step: number): void {
  // Step 0 is the element's own full opacity.
  el.style.opacity = step === 0 ? '' : String(PULSE_OPACITY[step]);
}

function paint(): void {
  const step = stepAt(now());
  if (step === painted) return;
  painted = step;
  for (const el of pulsing) setOpacity(el, step);
}

function tick(): void {
  timer = null;
  paint();
  arm();
}

function arm(): void {
  if (timer !== null || origin === null) return;
  const t = now();
  const k = Math.floor((t - origin) / PULSE_STEP_MS);
  timer = setTimeout(tick, Math.max(0, origin + (k + 1) * PULSE_STEP_MS - t));
}

function disarm(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

function syncPulse(): void {
  const still = pulsing.size === 0 || pageHidden() || reducedMotionQuery()?.matches === true;
  if (still) {
    disarm();
    if (pulsing.size === 0) origin = null;
    if (reducedMotionQuery()?.matches === true) {
      for (const el of pulsing) setOpacity(el, 0);
      painted = -1;
    }
    return;
  }
  origin ??= now();
  paint();
  arm();
}

function followVisibility(): void {
  const root = document.documentElement;
  if (pageHidden()) {
    if (!root.hasAttribute(PAGE_HIDDEN_ATTRIBUTE)) root.setAttribute(PAGE_HIDDEN_ATTRIBUTE, '');
    // Reading the animations applies the attribute first: the endless ones are gone by then.
    for (const animation of document.getAnimations?.() ?? []) {
      try {
        if (Number.isFinite(animation.effect?.getComputedTiming().endTime)) animation.finish();
      } catch {
        // an animation that cannot be finished is left as it is
      }
    }
  } else {
    root.removeAttribute(PAGE_HIDDEN_ATTRIBUTE);
  }
  syncPulse();
}

/** Starts following the page's visibility (once per window). */
export function initMotion(): void {
  if (installed || typeof document === 'undefined') return;
  installed = true;
  document.addEventListener('visibilitychange', followVisibility);
  followVisibility();
}

/** Makes the element pulse until it is released. */
export function holdPulse(el: HTMLElement): void {
  initMotion();
  if (pulsing.has(el)) return;
  pulsing.add(el);
  if (timer !== null) setOpacity(el, painted);
  else painted = -1;
  syncPulse();
}

/** Stops the element's pulse and gives it back its own opacity. */
export function releasePulse(el: HTMLElement): void {
  if (!pulsing.delete(el)) return;
  el.style.opacity = '';
  syncPulse();
}

/** Whether the pulse's timer is running (for tests). */
export function pulseRunning(): boolean {
  return timer !== null;
}

/** A ref that makes its element pulse while `active`. */
export function usePulse(active = true): (el: HTMLElement | null) => void {
  const held = useRef<HTMLElement | null>(null);
  return useCallback(
    (el: HTMLElement | null) => {
      if (held.current) releasePulse(held.current);
      held.current = el;
      if (el && active) holdPulse(el);
    },
    [active],
  );
}
