// Formatting of dates, durations and sizes for the Hebrew UI (locale he-IL). Clock forms and digits
// are meant to be shown inside a left-to-right span so that they read correctly within Hebrew text.

export const LOCALE = 'he-IL';

export type TimeInput = Date | string | number;

function toDate(value: TimeInput): Date {
  return value instanceof Date ? value : new Date(value);
}

/** Replaces each {word} whose word is a key of `values`; other placeholders stay as they are. */
export function interpolate(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, word: string) =>
    Object.prototype.hasOwnProperty.call(values, word) ? String(values[word]) : whole,
  );
}

const dateFormat = new Intl.DateTimeFormat(LOCALE, { day: 'numeric', month: 'short', year: 'numeric' });
const dateTimeFormat = new Intl.DateTimeFormat(LOCALE, {
  day: 'numeric',
  month: 'short',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
});
const timeFormat = new Intl.DateTimeFormat(LOCALE, { hour: '2-digit', minute: '2-digit' });

export function formatDate(value: TimeInput): string {
  return dateFormat.format(toDate(value));
}

export function formatDateTime(value: TimeInput): string {
  return dateTimeFormat.format(toDate(value));
}

export function formatTime(value: TimeInput): string {
  return timeFormat.format(toDate(value));
}

function startOfLocalDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** "today HH:MM", "yesterday HH:MM", or the full date and time for any other day (future ones too). */
export function formatRelativeDay(
  value: TimeInput,
  todayLabel: string,
  yesterdayLabel: string,
  now: TimeInput = Date.now(),
): string {
  const date = toDate(value);
  // Rounding absorbs the 23- and 25-hour days around clock changes.
  const diff = Math.round((startOfLocalDay(toDate(now)) - startOfLocalDay(date)) / 86_400_000);
  if (diff === 0) return `${todayLabel} ${formatTime(date)}`;
  if (diff === 1) return `${yesterdayLabel} ${formatTime(date)}`;
  return formatDateTime(date);
}

function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** M:SS below an hour, H:MM:SS from an hour. */
export function formatDuration(seconds: number): string {
  const s = wholeSeconds(seconds);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(rest)}` : `${minutes}:${pad2(rest)}`;
}

function minutesWords(minutes: number): string {
  return minutes === 1 ? 'דקה' : `${minutes} דקות`;
}

function hoursWords(hours: number): string {
  if (hours === 1) return 'שעה';
  if (hours === 2) return 'שעתיים';
  return `${hours} שעות`;
}

/** A duration in Hebrew words, rounded to whole minutes from one minute on. */
export function formatDurationHebrew(seconds: number): string {
  const s = wholeSeconds(seconds);
  if (s < 60) return `${s} שניות`;
  const total = Math.round(s / 60);
  const hours = Math.floor(total / 60);
  const minutes = total % 60;
  if (hours === 0) return minutesWords(minutes);
  if (minutes === 0) return hoursWords(hours);
  return `${hoursWords(hours)} ו-${minutesWords(minutes)}`;
}

const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

export function formatBytes(bytes: number): string {
  if (!(bytes >= 1024)) return `${Number.isFinite(bytes) ? bytes : 0} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 10 ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}`;
}

export function formatTimestamp(ms: number): string {
  return formatDuration(ms / 1000);
}
