// A string-table template whose placeholders are filled with elements (numbers set left to right).
import { Fragment, type ReactNode } from 'react';

export function TextWith({ template, values }: { template: string; values: Record<string, ReactNode> }) {
  const parts = template.split(/(\{\w+\})/);
  return (
    <>
      {parts.map((part, i) => {
        const word = /^\{(\w+)\}$/.exec(part)?.[1];
        return <Fragment key={i}>{word !== undefined && word in values ? values[word] : part}</Fragment>;
      })}
    </>
  );
}
