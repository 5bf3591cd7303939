import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { colors, colorValue, speakerColor, speakerColors } from '../src/tokens';

// The stylesheet carries its own copy of the palette; both must agree colour by colour.
const css = readFileSync(fileURLToPath(new URL('../../../app/src/styles/index.css', import.meta.url)), 'utf8');

function block(selector: string): Map<string, string> {
  const start = css.indexOf(selector);
  const body = css.slice(css.indexOf('{', start) + 1, css.indexOf('}', start));
  const vars = new Map<string, string>();
  for (const m of body.matchAll(/--([\w-]+):\s*([^;]+);/g)) vars.set(m[1]!, m[2]!.trim());
  return vars;
}

describe('design tokens', () => {
  it.each(['light', 'dark'] as const)('the %s palette of the stylesheet equals the tokens', (theme) => {
    const vars = block(theme === 'light' ? ":root,\n[data-theme='light']" : "[data-theme='dark']");
    const expected = new Map<string, string>();
    for (const name of Object.keys(colors) as (keyof typeof colors)[]) expected.set(`color-${name}`, colorValue(name, theme));
    for (const [i, s] of speakerColors.entries()) expected.set(`color-speaker-${i + 1}`, s[theme]);
    expect(Object.fromEntries(vars)).toStrictEqual(Object.fromEntries(expected));
  });

  it.each<[string | null, string]>([
    ['speaker-3', 'speaker-3'],
    ['speaker-9', 'speaker-1'],
    [null, 'speaker-1'],
  ])('speaker token %s is drawn as %s', (token, expected) => {
    expect(speakerColor(token).token).toBe(expected);
  });
});
