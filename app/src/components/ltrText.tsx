// Numbers inside Hebrew text as left-to-right isolated spans, so that they keep their own direction
// and a unit after a number (730 KB) stays on its side of it.
import { Fragment, type ReactNode } from 'react';
import { Ltr } from './ui/Display';

/** A string-table template whose placeholders are filled with left-to-right isolated spans. */
export function withLtr(template: string, values: Record<string, ReactNode>): ReactNode {
  const parts = template.split(/\{(\w+)\}/);
  return parts.map((part, i) =>
    i % 2 === 1 ? <Ltr key={i}>{values[part] ?? `{${part}}`}</Ltr> : <Fragment key={i}>{part}</Fragment>,
  );
}

// A number with its inner separators (1.5, 14:30, 3/5, 1,024), and what belongs to it: a percent
// sign, Latin letters written onto it (2GB, 5s), or a size unit after a blank (730 KB).
const NUMBER = /\d+(?:[.,:/]\d+)*(?:%|[A-Za-z]+| (?:B|KB|MB|GB|TB)(?![A-Za-z]))?/g;

/**
 * Formatted text (a date, a time, a duration in words, a size) with each number in it set as a
 * left-to-right isolated span; the words around them keep the text's own direction.
 */
export function ltrNumbers(text: string): ReactNode {
  const out: ReactNode[] = [];
  let last = 0;
  for (const m of text.matchAll(NUMBER)) {
    const at = m.index ?? 0;
    if (at > last) out.push(<Fragment key={`t${at}`}>{text.slice(last, at)}</Fragment>);
    out.push(<Ltr key={`n${at}`}>{m[0]}</Ltr>);
    last = at + m[0].length;
  }
  if (last < text.length) out.push(<Fragment key={`t${last}`}>{text.slice(last)}</Fragment>);
  return out;
}
