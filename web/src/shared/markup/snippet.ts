import { parseMarkup, type Inline } from './parse';

// A piece of a snippet: plain text, or a formula kept as its source.
export type SnippetPiece = { text: string } | { math: string; display: boolean };

// A question's text as one short line for lists (the bank, packages): marks, escapes and image
// references are taken out, formulas stay formulas. The text is read in its own format: in a
// plain question "2*3*4" is a product, not an emphasised 3.
export function snippetPieces(text: string, format: 'plain' | 'rich' = 'rich'): SnippetPiece[] {
  const out: SnippetPiece[] = [];
  const put = (t: string) => {
    const last = out[out.length - 1];
    if (last && 'text' in last) last.text += t;
    else out.push({ text: t });
  };
  const flat = (nodes: Inline[]) => {
    for (const n of nodes) {
      switch (n.t) {
        case 'text':
          put(n.v);
          break;
        case 'br':
          put(' ');
          break;
        case 'math':
          out.push({ math: n.v, display: n.display });
          break;
        case 'img':
          put('[gambar]');
          break;
        default:
          flat(n.c);
      }
    }
  };
  parseMarkup(cutImage(text), format).forEach((b, k) => {
    if (k > 0) put(' ');
    if (b.t === 'p') return flat(b.c);
    const parts = b.t === 'table' ? [...(b.head ?? []), ...b.rows.flat()] : b.items;
    parts.forEach((c, i) => {
      if (i > 0) put(b.t === 'table' ? ' | ' : '; ');
      flat(c);
    });
  });
  // One line: runs of white space are one blank, none at the ends.
  const squeezed = out.map((p) => ('text' in p ? { text: p.text.replace(/\s+/g, ' ') } : p));
  if (squeezed.length > 0 && 'text' in squeezed[0]) squeezed[0] = { text: squeezed[0].text.trimStart() };
  const lastAt = squeezed.length - 1;
  if (lastAt >= 0 && 'text' in squeezed[lastAt]) squeezed[lastAt] = { text: (squeezed[lastAt] as { text: string }).text.trimEnd() };
  return squeezed.filter((p) => !('text' in p) || p.text !== '');
}

// The snippet as text, formulas written with their dollar signs.
export function snippetText(text: string, format: 'plain' | 'rich' = 'rich'): string {
  return snippetPieces(text, format)
    .map((p) => ('text' in p ? p.text : p.display ? `$$${p.math}$$` : `$${p.math}$`))
    .join('');
}

// The first `max` characters of the snippet (a formula counts as its source), with "…" when cut.
// A formula is kept whole or left out, never cut in the middle.
export function shortPieces(pieces: SnippetPiece[], max: number): SnippetPiece[] {
  const out: SnippetPiece[] = [];
  let left = max;
  for (const p of pieces) {
    const size = 'text' in p ? p.text.length : p.math.length;
    if (size <= left) {
      out.push({ ...p });
      left -= size;
      continue;
    }
    if ('text' in p && left > 0) out.push({ text: p.text.slice(0, left) });
    const last = out[out.length - 1];
    if (last && 'text' in last) last.text = last.text.trimEnd() + '…';
    else out.push({ text: '…' });
    return out;
  }
  return out;
}

// A body cut short by the server ("…" at the end) may stop inside an image reference; that piece
// reads as the picture it was going to be.
function cutImage(text: string): string {
  if (!text.endsWith('…')) return text;
  const at = text.lastIndexOf('![');
  const m = at < 0 ? null : /^!\[[^\]\n]*(?:\]([^\n]*))?$/.exec(text.slice(at, -1));
  if (!m) return text;
  const rest = m[1] ?? '';
  const target = '(gambar:';
  const partial = rest.length <= target.length ? target.startsWith(rest) : rest.startsWith(target) && /^[0-9a-f]*$/.test(rest.slice(target.length));
  return partial ? text.slice(0, at) + '[gambar]…' : text;
}
