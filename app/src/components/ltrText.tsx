// A string-table template whose placeholders are filled with left-to-right isolated spans, so that
// numbers and addresses inside Hebrew text keep their own direction.
import { Fragment, type ReactNode } from 'react';
import { Ltr } from './ui/Display';

export function withLtr(template: string, values: Record<string, ReactNode>): ReactNode {
  const parts = template.split(/\{(\w+)\}/);
  return parts.map((part, i) =>
    i % 2 === 1 ? <Ltr key={i}>{values[part] ?? `{${part}}`}</Ltr> : <Fragment key={i}>{part}</Fragment>,
  );
}
