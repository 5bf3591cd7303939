import { describe, expect, it } from 'vitest';
import {
  formatBytes,
  formatDate,
  formatDateTime,
  formatDuration,
  formatDurationHebrew,
  formatRelativeDay,
  formatTime,
  formatTimestamp,
  interpolate,
} from '../src/format';

// The zone is pinned by the test configuration; these checks hold only there.
describe('time zone of the tests', () => {
  it('is pinned', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Asia/Jerusalem');
  });
});

describe('interpolate', () => {
  it.each<[string, Record<string, string | number>, string]>([
    ['{a} and {b}', { a: 'x' }, 'x and {b}'],
    ['{count} פגישות', { count: 3 }, '3 פגישות'],
    ['{a}{a}', { a: 1 }, '11'],
    ['no placeholders', { a: 1 }, 'no placeholders'],
    ['{toString}', {}, '{toString}'],
  ])('%s with %o', (template, values, expected) => {
    expect(interpolate(template, values)).toBe(expected);
  });
});

describe('formatDuration and formatTimestamp', () => {
  it.each<[number, string]>([
    [0, '0:00'],
    [59, '0:59'],
    [60, '1:00'],
    [61.9, '1:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [36000, '10:00:00'],
    [-5, '0:00'],
    [Number.NaN, '0:00'],
  ])('%d seconds reads %s', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });

  it('reads milliseconds as whole seconds', () => {
    expect(formatTimestamp(61_999)).toBe('1:01');
  });
});

describe('formatDurationHebrew', () => {
  it.each<[number, string]>([
    [0, '0 שניות'],
    [30, '30 שניות'],
    [59, '59 שניות'],
    [60, 'דקה'],
    [89, 'דקה'],
    [90, '2 דקות'],
    [3599, 'שעה'],
    [3600, 'שעה'],
    [3660, 'שעה ו-דקה'],
    [4320, 'שעה ו-12 דקות'],
    [7200, 'שעתיים'],
    [7260, 'שעתיים ו-דקה'],
    [10800, '3 שעות'],
    [11100, '3 שעות ו-5 דקות'],
    [-5, '0 שניות'],
  ])('%d seconds read %s', (seconds, expected) => {
    expect(formatDurationHebrew(seconds)).toBe(expected);
  });
});

describe('formatBytes', () => {
  it.each<[number, string]>([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [10_485_760, '10 MB'],
    [1.5 * 1024 ** 3, '1.5 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d bytes read %s', (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });
});

describe('he-IL dates', () => {
  // 14:05 in Jerusalem on 3 March 2026 (winter time, UTC+2).
  const iso = '2026-03-03T12:05:00Z';
  const ms = Date.parse(iso);

  it.each<[string, (v: string | number | Date) => string, string]>([
    ['formatDate', formatDate, '3 במרץ 2026'],
    ['formatTime', formatTime, '14:05'],
  ])('%s', (_name, fn, expected) => {
    for (const input of [iso, ms, new Date(ms)]) expect(fn(input)).toBe(expected);
  });

  it('formatDateTime joins the date and a two-digit time', () => {
    const text = formatDateTime(iso);
    expect(text).toContain('3 במרץ 2026');
    expect(text).toContain('14:05');
  });
});

describe('formatRelativeDay', () => {
  const at = (local: string) => new Date(local).getTime();

  it.each<[string, string, string, string]>([
    ['the same day', '2026-03-03T09:30:00', '2026-03-03T23:00:00', 'היום 09:30'],
    ['23:50 yesterday asked at 00:10', '2026-03-02T23:50:00', '2026-03-03T00:10:00', 'אתמול 23:50'],
    // Israel moves its clocks forward on 27 March 2026: that day has 23 hours.
    ['across the spring clock change', '2026-03-27T08:00:00', '2026-03-28T08:00:00', 'אתמול 08:00'],
    // ...and back on 25 October 2026: a 25-hour day.
    ['across the autumn clock change', '2026-10-25T20:00:00', '2026-10-26T01:00:00', 'אתמול 20:00'],
  ])('%s', (_name, when, now, expected) => {
    expect(formatRelativeDay(at(when), 'היום', 'אתמול', at(now))).toBe(expected);
  });

  it.each<[string, string, string]>([
    ['two days ago', '2026-03-01T10:00:00', '2026-03-03T10:00:00'],
    ['tomorrow', '2026-03-04T10:00:00', '2026-03-03T10:00:00'],
  ])('%s gives the full date and time', (_name, when, now) => {
    expect(formatRelativeDay(at(when), 'היום', 'אתמול', at(now))).toBe(formatDateTime(at(when)));
  });
});
