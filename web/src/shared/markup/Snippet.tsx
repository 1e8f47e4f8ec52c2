import 'katex/dist/katex.min.css';
import type { ComponentChildren } from 'preact';
import { useMemo } from 'preact/hooks';
import type { TextFormat } from './parse';
import { snippetHtml } from './render';
import { shortPieces, snippetPieces } from './snippet';

// A question's text as one line of a list, its formulas drawn as students will see them.
export function Snippet({ body, format, max, empty }: { body: string; format: TextFormat; max: number; empty?: ComponentChildren }) {
  const pieces = useMemo(() => shortPieces(snippetPieces(body, format), max), [body, format, max]);
  if (pieces.length === 0) return <>{empty ?? null}</>;
  return <span class="mk-snippet" dangerouslySetInnerHTML={{ __html: snippetHtml(pieces) }} />;
}
