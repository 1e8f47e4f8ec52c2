import katex from 'katex';
import { parseMarkup, type Align, type Block, type Inline, type TextFormat } from './parse';

// The markup as HTML. Every text of the question is escaped; the only markup in the result is the
// tags written here and KaTeX's own output (which runs with trust off, so a formula cannot bring
// links, styles or scripts of its own). Images come out without a source: the page fills it in
// from wherever it keeps images (the panel fetches them with the staff token, the student's
// device from its image cache), keyed by data-hash.

export interface ImageSize {
  hash: string;
  width: number;
  height: number;
}

export interface RenderOptions {
  // Sizes of the inline images (from the server), so the page keeps their room while they load.
  images?: ImageSize[];
  // For option texts: a lone paragraph comes out without its <p>.
  inline?: boolean;
  // Writes a formula; KaTeX unless given.
  math?: (source: string, display: boolean) => string;
}

interface Context {
  sizes: Map<string, ImageSize>;
  math: (source: string, display: boolean) => string;
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const TAGS = { b: 'strong', i: 'em', u: 'u', sup: 'sup', sub: 'sub' } as const;

function formula(source: string, display: boolean): string {
  return katex.renderToString(source, {
    displayMode: display,
    throwOnError: false,
    strict: 'ignore',
    trust: false,
    maxSize: 20,
    maxExpand: 300,
    output: 'htmlAndMathml',
  });
}

// Arabic questions are common in religious-studies exams, and one paper mixes them with Latin
// text. Each paragraph, list item and table cell takes its direction from its first letter, as a
// reader would; formulas and images do not count. Left-to-right ones carry no mark.
const RTL_LETTER = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;

function firstLetterIsRtl(nodes: Inline[]): boolean | null {
  for (const n of nodes) {
    if (n.t === 'text') {
      const letter = /\p{L}/u.exec(n.v);
      if (letter) return RTL_LETTER.test(letter[0]);
    } else if (n.t !== 'br' && n.t !== 'math' && n.t !== 'img') {
      const inner = firstLetterIsRtl(n.c);
      if (inner !== null) return inner;
    }
  }
  return null;
}

const dirOf = (nodes: Inline[]) => (firstLetterIsRtl(nodes) ? ' dir="rtl"' : '');

function inlineHtml(nodes: Inline[], cx: Context): string {
  let out = '';
  for (const n of nodes) {
    switch (n.t) {
      case 'text':
        out += escapeHtml(n.v);
        break;
      case 'br':
        out += '<br>';
        break;
      case 'math':
        out += cx.math(n.v, n.display);
        break;
      case 'img': {
        const size = cx.sizes.get(n.hash);
        const dims = size ? ` width="${Math.trunc(Number(size.width))}" height="${Math.trunc(Number(size.height))}"` : '';
        out += `<img class="mk-img" data-hash="${n.hash}" alt="${escapeHtml(n.alt || 'gambar')}"${dims}>`;
        break;
      }
      default:
        out += `<${TAGS[n.t]}>${inlineHtml(n.c, cx)}</${TAGS[n.t]}>`;
    }
  }
  return out;
}

function cellHtml(tag: 'th' | 'td', cells: Inline[][], align: Align[], cx: Context): string {
  return cells
    .map((c, k) => `<${tag}${dirOf(c)}${align[k] ? ` style="text-align:${align[k]}"` : ''}>${inlineHtml(c, cx)}</${tag}>`)
    .join('');
}

function blockHtml(b: Block, cx: Context): string {
  const items = (list: Inline[][]) => list.map((i) => `<li${dirOf(i)}>${inlineHtml(i, cx)}</li>`).join('');
  switch (b.t) {
    case 'p':
      return `<p${dirOf(b.c)}>${inlineHtml(b.c, cx)}</p>`;
    case 'ul':
      return `<ul>${items(b.items)}</ul>`;
    case 'ol':
      return `<ol${b.start !== 1 ? ` start="${b.start}"` : ''}>${items(b.items)}</ol>`;
    case 'table': {
      const head = b.head ? `<thead><tr>${cellHtml('th', b.head, b.align, cx)}</tr></thead>` : '';
      const rows = b.rows.map((r) => `<tr>${cellHtml('td', r, b.align, cx)}</tr>`).join('');
      return `<div class="mk-table"><table>${head}<tbody>${rows}</tbody></table></div>`;
    }
  }
}

export function renderMarkup(text: string, format: TextFormat, opts: RenderOptions = {}): string {
  const cx: Context = { sizes: new Map((opts.images ?? []).map((i) => [i.hash, i])), math: opts.math ?? formula };
  const blocks = parseMarkup(text, format);
  if (opts.inline && blocks.length === 1 && blocks[0].t === 'p') {
    const c = blocks[0].c;
    return firstLetterIsRtl(c) ? `<span dir="rtl">${inlineHtml(c, cx)}</span>` : inlineHtml(c, cx);
  }
  return blocks.map((b) => blockHtml(b, cx)).join('');
}

// A list's one-line snippet as HTML: its text escaped, its formulas drawn inline by KaTeX (a
// display formula shrinks to the line as well).
export function snippetHtml(pieces: ({ text: string } | { math: string; display: boolean })[]): string {
  return pieces.map((p) => ('text' in p ? escapeHtml(p.text) : formula(p.math, false))).join('');
}
