// Focus outlines show only while the user drives the page with the keyboard. The root element's
// `data-focus-modality` says which input was used last; the stylesheet draws outlines only for
// `keyboard`.
const NAVIGATION_KEYS = new Set([
  'Tab',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Escape',
]);

type Modality = 'keyboard' | 'pointer';
let installed = false;

function set(modality: Modality): void {
  const root = document.documentElement;
  if (root.getAttribute('data-focus-modality') !== modality) root.setAttribute('data-focus-modality', modality);
}

export function initFocusModality(): void {
  set('pointer');
  if (installed) return;
  installed = true;
  window.addEventListener(
    'keydown',
    (e) => {
      // Alt+Tab and the system-key shortcuts leave the window; they are not keyboard navigation here.
      if (NAVIGATION_KEYS.has(e.key) && !e.altKey && !e.metaKey && !e.ctrlKey) set('keyboard');
    },
    true,
  );
  window.addEventListener('pointerdown', () => set('pointer'), true);
  window.addEventListener('blur', () => set('pointer'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') set('pointer');
  });
}
