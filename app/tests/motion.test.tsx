import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';

// The system's reduced-motion preference, as the page asks it.
const motion = vi.hoisted(() => {
  const state = { reduced: false, listeners: new Set<() => void>() };
  window.matchMedia = ((query: string) => ({
    media: query,
    get matches() {
      return query.includes('prefers-reduced-motion') ? state.reduced : false;
    },
    addEventListener: (_: string, l: () => void) => state.listeners.add(l),
    removeEventListener: (_: string, l: () => void) => state.listeners.delete(l),
    addListener: () => {},
    removeListener: () => {},
    onchange: null,
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  return state;
});

import { StatusBadge } from '../src/components/ui/Display';
import { pulseRunning } from '../src/lib/motion';

// Today's pulse: eight steps of 200 ms, 1.6 s in all.
const STEPS = [1, 0.93, 0.73, 0.52, 0.45, 0.52, 0.73, 0.93];

let visibility: DocumentVisibilityState = 'visible';

const opacity = (el: Element | undefined) => Number((el as HTMLElement | undefined)?.style.opacity || 1);
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

function turn(to: DocumentVisibilityState) {
  visibility = to;
  act(() => void document.dispatchEvent(new Event('visibilitychange')));
}

function renderDots(n = 1) {
  const { container, unmount } = render(
    <>
      {Array.from({ length: n }, (_, i) => (
        <StatusBadge key={i} status="recording" />
      ))}
    </>,
  );
  return { dots: [...container.querySelectorAll('.recording-dot')], unmount };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  motion.reduced = false;
});

afterEach(() => {
  delete (document as { visibilityState?: unknown }).visibilityState;
  document.dispatchEvent(new Event('visibilitychange'));
  vi.useRealTimers();
});

describe('the recording pulse', () => {
  it('walks the eight steps at their instants, every dot of the window in phase on one timer, and stops with the last dot', () => {
    const { dots, unmount } = renderDots(2);
    const seen: number[][] = [];
    for (let step = 0; step < 16; step++) {
      // Held from the step's instant until just before the next one.
      seen.push(dots.map(opacity));
      advance(199);
      seen.push(dots.map(opacity));
      advance(1);
    }
    const expected = [...STEPS, ...STEPS].flatMap((v) => [[v, v], [v, v]]);
    expect(seen).toStrictEqual(expected);
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(pulseRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a dot that joins later takes the step of the moment', () => {
    const first = renderDots();
    advance(650);
    const second = renderDots();
    expect(second.dots.map(opacity)).toStrictEqual([0.52]);
    advance(150);
    expect([...first.dots, ...second.dots].map(opacity)).toStrictEqual([0.45, 0.45]);
  });

  it('under reduced motion the dot stands at full opacity and no timer runs, also when the preference changes on the way', () => {
    motion.reduced = true;
    const { dots } = renderDots();
    expect(pulseRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    advance(2_000);
    expect(dots.map(opacity)).toStrictEqual([1]);

    motion.reduced = false;
    act(() => motion.listeners.forEach((l) => l()));
    advance(400);
    expect(opacity(dots[0])).toBe(0.73);
    motion.reduced = true;
    act(() => motion.listeners.forEach((l) => l()));
    expect(dots.map(opacity)).toStrictEqual([1]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a hidden page runs no pulse timer and changes nothing; shown, it shows the step of the moment at once', () => {
    const { dots } = renderDots();
    advance(300);
    expect(opacity(dots[0])).toBe(0.93);
    turn('hidden');
    expect(document.documentElement.hasAttribute('data-page-hidden')).toBe(true);
    expect(pulseRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    advance(750);
    expect(opacity(dots[0])).toBe(0.93);
    // 1050 ms after the start: the sixth step.
    turn('visible');
    expect(document.documentElement.hasAttribute('data-page-hidden')).toBe(false);
    expect(opacity(dots[0])).toBe(0.52);
    advance(150);
    expect(opacity(dots[0])).toBe(0.73);
  });
});
