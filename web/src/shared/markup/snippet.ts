import { parseMarkup, type Inline } from './parse';

// A question's text as one short line for lists (the bank, packages): marks, escapes and image
// references are taken out, formulas keep their source. The text is read in its own format: in a
// plain question "2*3*4" is a product, not an emphasised 3.
export function snippetText(text: string, format: 'plain' | 'rich' = 'rich'): string {
  const flat = (nodes: Inline[]): string =>
    nodes
      .map((n) => {
        switch (n.t) {
          case 'text':
            return n.v;
          case 'br':
            return ' ';
          case 'math':
            return n.display ? `$$${n.v}$$` : `$${n.v}$`;
          case 'img':
            return '[gambar]';
          default:
            return flat(n.c);
        }
      })
      .join('');
  const parts = parseMarkup(cutImage(text), format).map((b) => {
    if (b.t === 'p') return flat(b.c);
    if (b.t === 'table') return [...(b.head ?? []), ...b.rows.flat()].map(flat).join(' | ');
    return b.items.map(flat).join('; ');
  });
  return parts.join(' ').replace(/\s+/g, ' ').trim();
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
