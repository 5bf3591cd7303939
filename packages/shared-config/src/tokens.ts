// Design tokens shared by every window. The stylesheet publishes each colour as "--color-<name>" on
// the root element, one set per theme; components use only those properties.

export type ResolvedTheme = 'light' | 'dark';

export const colors = {
  primary: ['#0A7E87', '#0A7E87'],
  'primary-hover': ['#086B73', '#086B73'],
  'primary-accent': ['#0A7E87', '#42BBB7'],
  'primary-subtle': ['#E6F4F4', '#153538'],
  'primary-subtle-hover': ['#D8EEEE', '#193E41'],
  'primary-selected-border': ['#0A7E87', '#35AAA7'],
  'secondary-bg': ['#FAFBFA', 'transparent'],
  'secondary-bg-pressed': ['#E7EFEE', '#102B2E'],
  'secondary-fg-hover': ['#0A7E87', '#58CBC6'],
  focus: ['#2AA5A6', '#42BBB7'],
  'focus-ring': ['rgba(42,165,166,0.20)', 'rgba(66,187,183,0.32)'],
  'app-background': ['#EEF1F0', '#111416'],
  'content-background': ['#F3F5F4', '#15191C'],
  recording: ['#F26352', '#D9564C'],
  'recording-hover': ['#D95445', '#C84B43'],
  'recording-pressed': ['#C4483A', '#B94039'],
  'recording-text': ['#FFFFFF', '#FFFFFF'],
  'recording-focus-ring': ['rgba(242,99,82,0.38)', 'rgba(217,86,76,0.38)'],
  'recording-subtle': ['#FFEFEC', '#351E1C'],
  'recording-subtle-text': ['#D95445', '#FF9C94'],
  success: ['#2E9D68', '#45B97C'],
  'success-subtle': ['#EAF6F0', '#173126'],
  warning: ['#C98210', '#E0A23A'],
  'warning-subtle': ['#FDF6E7', '#332813'],
  error: ['#D94C4C', '#F06A6A'],
  'error-subtle': ['#FCEDED', '#3A1E22'],
  'surface-default': ['#FAFBFA', '#1B2125'],
  'surface-elevated': ['#FFFFFF', '#22282C'],
  'surface-subtle': ['#F6F8F7', '#181D20'],
  'surface-input': ['#FCFDFC', '#171C1F'],
  'surface-hover': ['#EFF5F4', '#232B30'],
  'surface-pressed': ['#E7EFEE', '#293238'],
  'surface-selected': ['#E1F0F0', '#173638'],
  sidebar: ['#FFFFFF', '#101315'],
  'text-primary': ['#20252B', '#F1F4F5'],
  'text-secondary': ['#5F6B75', '#BBC4C8'],
  'text-muted': ['#66737D', '#8E999F'],
  'text-disabled': ['#66737D', '#6F7A80'],
  'border-subtle': ['#D5DDDE', '#2B353A'],
  'border-default': ['#CDD6D8', '#37444A'],
  'border-strong': ['#B7C3C6', '#4A5A61'],
  divider: ['#D5DDDE', '#283136'],
  'scrollbar-thumb': ['#CDD6D8', '#3B474D'],
  'scrollbar-thumb-hover': ['#B7C3C6', '#4A5960'],
  overlay: ['rgba(20,28,31,0.38)', 'rgba(0,0,0,0.64)'],
  shadow: ['rgba(24,32,35,0.08)', 'rgba(0,0,0,0.24)'],
  'shadow-elevated': ['rgba(24,32,35,0.12)', 'rgba(0,0,0,0.38)'],
  'icon-default': ['#66737D', '#AEB9BE'],
  'icon-muted': ['#71808A', '#7D898F'],
} as const satisfies Record<string, readonly [string, string]>;

export type ColorName = keyof typeof colors;

/** Aliases that follow the set. */
export const colorAliases = {
  background: 'app-background',
  surface: 'surface-default',
  border: 'border-subtle',
} as const satisfies Record<string, ColorName>;

export function colorValue(name: ColorName, theme: ResolvedTheme): string {
  return colors[name][theme === 'light' ? 0 : 1];
}

export interface SpeakerColor {
  token: string;
  light: string;
  dark: string;
}

export const speakerColors: readonly SpeakerColor[] = [
  { token: 'speaker-1', light: '#0A7E87', dark: '#42BBB7' },
  { token: 'speaker-2', light: '#5B6BB5', dark: '#8B9BE0' },
  { token: 'speaker-3', light: '#B5722F', dark: '#E0A45A' },
  { token: 'speaker-4', light: '#2E9D68', dark: '#45B97C' },
  { token: 'speaker-5', light: '#9A4E8C', dark: '#C47BB8' },
  { token: 'speaker-6', light: '#3C7C9C', dark: '#6AADC8' },
  { token: 'speaker-7', light: '#A8543F', dark: '#D4866F' },
  { token: 'speaker-8', light: '#5E7A32', dark: '#8FB04E' },
];

/** The speaker colour of a token; a token outside the list counts as the first. */
export function speakerColor(token: string | null | undefined): SpeakerColor {
  return speakerColors.find((c) => c.token === token) ?? speakerColors[0]!;
}

export const sizes = {
  controlHeight: 50,
  target: 44,
  radiusControl: 10,
  radiusCard: 12,
  cardPadding: 24,
  pagePadding: 32,
  sectionGap: 28,
  sidebar: 252,
  rail: 68,
  proseCh: 68,
} as const;

export const typeScale = {
  pageTitle: { size: '2rem', lineHeight: 1.25, weight: 700 },
  sectionTitle: { size: '1.4375rem', lineHeight: 1.35, weight: 650 },
  cardTitle: { size: '1.125rem', lineHeight: 1.4, weight: 600 },
  copy: { size: '0.9375rem', lineHeight: 1.6 },
  smallCopy: { size: '0.875rem', lineHeight: 1.55 },
  body: { size: '17px', lineHeight: 1.65 },
} as const;

export const motion = { fastMs: 120, baseMs: 180 } as const;

export const shadows = {
  card: '0 1px 2px var(--color-shadow)',
  raised: '0 4px 16px var(--color-shadow)',
  overlay: '0 12px 40px var(--color-shadow-elevated)',
  widget: '0 6px 20px var(--color-shadow-elevated)',
} as const;

export const fontStack = '"Heebo Variable", "Heebo", "Segoe UI", Arial, sans-serif';

/** The content-background colours the boot script paints before the stylesheet loads. */
export const bootBackground: Record<ResolvedTheme, string> = {
  light: colors['content-background'][0],
  dark: colors['content-background'][1],
};
