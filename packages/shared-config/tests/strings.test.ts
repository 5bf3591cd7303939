import { describe, expect, it } from 'vitest';
import { he } from '../src/strings/he';

function leaves(value: unknown, path: string[] = []): [string, string][] {
  if (typeof value === 'string') return [[path.join('.'), value]];
  if (Array.isArray(value)) return value.flatMap((v, i) => leaves(v, [...path, String(i)]));
  return Object.entries(value as Record<string, unknown>).flatMap(([k, v]) => leaves(v, [...path, k]));
}

const all = leaves(he);
const HEBREW = /[\u0590-\u05FF]/;
// The only texts allowed without Hebrew: brand names, the product name and an example address.
const LATIN_ALLOWED = new Set(['Tovelin', 'Zoom', 'Google Meet', 'Microsoft Teams', 'name@example.com']);

describe('the Hebrew string table', () => {
  it('has no empty text', () => {
    expect(all.filter(([, text]) => text.trim() === '')).toEqual([]);
  });

  it('holds Hebrew everywhere except the allowed Latin names', () => {
    expect(all.filter(([, text]) => !HEBREW.test(text) && !LATIN_ALLOWED.has(text))).toEqual([]);
  });

  it('has only well-formed placeholders', () => {
    const broken = all.filter(([, text]) => {
      const stripped = text.replace(/\{\w+\}/g, '');
      return stripped.includes('{') || stripped.includes('}');
    });
    expect(broken).toEqual([]);
  });

  it('writes the product name the same way everywhere', () => {
    expect(he.brand.name).toBe('Tovelin');
    expect(he.common.appName).toBe('Tovelin');
    expect(he.tray.quitConfirmTitle).toBe('לצאת מ-Tovelin?');
  });

  it('keeps the double quote inside texts that abbreviate e-mail', () => {
    expect(he.auth.errors.emailRequired).toBe('יש להזין כתובת דוא"ל.');
    expect(he.accountDeletion.step2Body).toBe('הקלידו את המילה "מחיקה" כדי לאשר.');
  });

  it('has a label for every status but the discard states', () => {
    expect(Object.keys(he.meetingStatus)).toEqual([
      'draft', 'recording', 'finalizing', 'uploading', 'queued', 'transcribing', 'diarizing',
      'summarizing', 'indexing', 'ready', 'failed', 'deleting', 'deleted',
    ]);
  });
});
