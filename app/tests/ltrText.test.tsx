import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { ltrNumbers, withLtr } from '../src/components/ltrText';

const spans = (node: React.ReactNode) => {
  const { container } = render(<p>{node}</p>);
  return {
    text: container.textContent,
    ltr: [...container.querySelectorAll('[dir=ltr]')].map((e) => e.textContent),
  };
};

describe('numbers inside Hebrew text', () => {
  it.each([
    ['a size keeps its unit after the number', '730 KB', ['730 KB']],
    ['a size in bytes', '0 B', ['0 B']],
    ['a size with a decimal', '1.5 MB', ['1.5 MB']],
    ['the time of a relative day', 'היום 14:30', ['14:30']],
    ['each number of a he-IL date and time, the month name left out', '17 בדצמ׳ 2026, 14:30', ['17', '2026', '14:30']],
    ['a number inside a duration in words', 'שעה ו-12 דקות', ['12']],
    ['a percentage', 'מעלה... 45%', ['45%']],
    ['letters written onto the number', 'עד 2GB.', ['2GB']],
    ['text without digits', 'דקה', []],
  ])('%s', (_name, text, expected) => {
    const out = spans(ltrNumbers(text));
    expect(out.text).toBe(text);
    expect(out.ltr).toEqual(expected);
  });

  it('fills a template’s placeholders with isolated spans and leaves unknown ones as they are', () => {
    const out = spans(withLtr('{current} מתוך {total} {other}', { current: 2, total: 7 }));
    expect(out.text).toBe('2 מתוך 7 {other}');
    expect(out.ltr).toEqual(['2', '7', '{other}']);
  });
});
