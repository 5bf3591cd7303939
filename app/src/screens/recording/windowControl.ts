// The shell's control of the window this page runs in, for the small windows that size and move
// themselves. Every call may fail (or be missing in a browser preview); failures are ignored by
// the callers, so each call here resolves to undefined instead of rejecting.
import { shell, type TovelinShell } from '../../lib/shell';

type WindowApi = TovelinShell['window'];

async function attempt<T>(run: (w: WindowApi) => Promise<T>): Promise<T | undefined> {
  const w = shell()?.window;
  if (!w) return undefined;
  try {
    return await run(w);
  } catch {
    return undefined;
  }
}

export const windowControl = {
  setSize: (width: number, height: number) => attempt((w) => w.setSize({ width, height })),
  /** Logical pixels, like the size. */
  setPosition: (x: number, y: number) => attempt((w) => w.setPosition({ x, y })),
  /** Physical pixels. */
  outerPosition: () => attempt((w) => w.outerPosition()),
  /** Physical pixels. */
  outerSize: () => attempt((w) => w.outerSize()),
  scaleFactor: () => attempt((w) => w.scaleFactor()),
  startDragging: () => attempt((w) => w.startDragging()),
  onFocusChanged: (handler: (focused: boolean) => void): Promise<() => void> =>
    attempt((w) => w.onFocusChanged(handler)).then((off) => off ?? (() => {})),
};

const NOT_DRAGGABLE = 'button, a, input, select, textarea, [role="button"], [role="menuitem"], [data-no-drag]';

/** A primary-button press on a drag region that is not a control moves the window. */
export function dragWindowFrom(e: { button: number; target: EventTarget | null }): void {
  if (e.button !== 0) return;
  if (e.target instanceof Element && e.target.closest(NOT_DRAGGABLE)) return;
  void windowControl.startDragging();
}
