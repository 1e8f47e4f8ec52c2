// The question text markup, read into a small tree. The same reader serves the panel's editor and
// preview and the student's paper, so a question looks the same everywhere.
//
// Both formats recognise formulas: $…$ inline and $$…$$ on a line of their own; "\$" is a dollar
// sign. The rich format adds, inside a line: **bold**, *italic*, __underline__, ^superscript^,
// ~subscript~ and images ![caption](gambar:<sha-256>); and, as whole lines: list items ("- " or
// "1. "), pipe tables ("| a | b |", with an optional "|---|---|" line under the header) and
// paragraphs separated by empty lines. A backslash before any ASCII punctuation makes that
// character plain text. Plain text keeps its line breaks and shows everything else as typed.

export type TextFormat = 'plain' | 'rich';

export type Mark = 'b' | 'i' | 'u' | 'sup' | 'sub';

export type Inline =
  | { t: 'text'; v: string }
  | { t: 'br' }
  | { t: 'math'; v: string; display: boolean }
  | { t: 'img'; alt: string; hash: string }
  | { t: Mark; c: Inline[] };

export type Align = '' | 'left' | 'center' | 'right';

export type Block =
  | { t: 'p'; c: Inline[] }
  | { t: 'ul'; items: Inline[][] }
  | { t: 'ol'; start: number; items: Inline[][] }
  | { t: 'table'; head: Inline[][] | null; align: Align[]; rows: Inline[][][] };

const PUNCT = /[!-/:-@[-`{-~]/;
const IMAGE = /^!\[([^\]\n]*)\]\(gambar:([0-9a-f]{64})\)/;

// A run of mark characters, waiting to be paired.
interface Delim {
  t: 'delim';
  ch: string;
  n: number;
  open: boolean;
  close: boolean;
}

type Item = Inline | Delim;

const isSpace = (c: string | undefined) => c === undefined || /\s/.test(c);

// The end of a formula that starts at i (after its opening delimiter), or -1. Backslash pairs are
// part of the formula ("\$" stays a dollar sign inside it).
function formulaEnd(s: string, i: number, display: boolean): number {
  for (let j = i; j < s.length; j++) {
    const c = s[j];
    if (c === '\\') {
      j++;
      continue;
    }
    if (c === '\n' && !display) return -1;
    if (c !== '$') continue;
    if (display) {
      if (s[j + 1] === '$') return j;
      continue;
    }
    // An inline formula closes on a dollar after a non-blank that no digit follows, so that
    // "Rp $5 dan $10" stays text.
    if (j > i && !isSpace(s[j - 1]) && !/[0-9]/.test(s[j + 1] ?? '')) return j;
  }
  return -1;
}

// Reads one stretch of text (a paragraph, a list item or a table cell) into inline nodes.
export function parseInline(s: string, rich: boolean): Inline[] {
  const items: Item[] = [];
  let text = '';
  const flush = () => {
    if (text) items.push({ t: 'text', v: text });
    text = '';
  };
  // A formula whose closing dollar is not found leaves later openers no better chance: no inline
  // formula closes before the end of that line, no display formula anywhere after. Remembering
  // that keeps a text full of dollar signs from being searched once per sign.
  let inlineOpenUntil = -1;
  let displayOpen = true;
  for (let i = 0; i < s.length; ) {
    const c = s[i];
    if (c === '\\' && i + 1 < s.length && (rich ? PUNCT.test(s[i + 1]) : s[i + 1] === '$')) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (c === '$') {
      const display = s[i + 1] === '$';
      const start = i + (display ? 2 : 1);
      if (display ? displayOpen : !isSpace(s[start]) && i >= inlineOpenUntil) {
        const end = formulaEnd(s, start, display);
        if (end < 0 && display) displayOpen = false;
        if (end < 0 && !display) inlineOpenUntil = s.indexOf('\n', start) < 0 ? s.length : s.indexOf('\n', start);
        const body = end < 0 ? '' : s.slice(start, end).trim();
        if (body) {
          flush();
          items.push({ t: 'math', v: body, display });
          i = end + (display ? 2 : 1);
          continue;
        }
      }
      text += display ? '$$' : '$';
      i = start;
      continue;
    }
    if (c === '\n') {
      flush();
      items.push({ t: 'br' });
      i++;
      continue;
    }
    if (rich && c === '!' && s[i + 1] === '[') {
      const m = IMAGE.exec(s.slice(i, i + 200));
      if (m) {
        flush();
        items.push({ t: 'img', alt: m[1], hash: m[2] });
        i += m[0].length;
        continue;
      }
    }
    if (rich && (c === '*' || c === '_' || c === '^' || c === '~')) {
      let j = i;
      while (s[j] === c) j++;
      flush();
      items.push({ t: 'delim', ch: c, n: j - i, open: !isSpace(s[j]), close: !isSpace(s[i - 1]) });
      i = j;
      continue;
    }
    text += c;
    i++;
  }
  flush();
  pairMarks(items);
  return finish(items);
}

// How many characters of two runs pair up, and into which mark: ** bold, * italic, __ underline,
// ^ superscript, ~ subscript. A single underscore marks nothing.
function pairing(ch: string, open: number, close: number): [number, Mark] | null {
  switch (ch) {
    case '*':
      return open >= 2 && close >= 2 ? [2, 'b'] : [1, 'i'];
    case '_':
      return open >= 2 && close >= 2 ? [2, 'u'] : null;
    case '^':
      return [1, 'sup'];
    default:
      return [1, 'sub'];
  }
}

// Pairs closing runs with the nearest open run of the same character before them, innermost
// first; runs between a pair that found no partner inside it become text.
function pairMarks(items: Item[]): void {
  for (let ci = 0; ci < items.length; ci++) {
    const closer = items[ci];
    if (closer.t !== 'delim' || !closer.close) continue;
    for (let oi = ci - 1; oi >= 0 && closer.n > 0; oi--) {
      const opener = items[oi];
      if (opener.t !== 'delim' || opener.ch !== closer.ch || !opener.open || opener.n === 0) continue;
      const pair = pairing(closer.ch, opener.n, closer.n);
      if (!pair || oi + 1 === ci) continue;
      const [used, mark] = pair;
      const inner = finish(items.slice(oi + 1, ci));
      items.splice(oi + 1, ci - oi - 1, { t: mark, c: inner });
      opener.n -= used;
      closer.n -= used;
      ci = oi + 2;
      oi = ci;
    }
  }
}

// Turns unpaired runs into text and joins neighbouring texts.
function finish(items: Item[]): Inline[] {
  const out: Inline[] = [];
  for (const item of items) {
    const node: Inline = item.t === 'delim' ? { t: 'text', v: item.ch.repeat(item.n) } : item;
    const last = out[out.length - 1];
    if (node.t === 'text') {
      if (!node.v) continue;
      if (last?.t === 'text') {
        out[out.length - 1] = { t: 'text', v: last.v + node.v };
        continue;
      }
    }
    out.push(node);
  }
  return out;
}

const BULLET = /^[-*•]\s+/;
const NUMBERED = /^(\d{1,9})[.)]\s+/;
const TABLE_LINE = /^\|.*\|$/;
const SEPARATOR_CELL = /^:?-+:?$/;

// The cells of one table line, split at pipes that are not escaped and not inside a formula.
function splitCells(line: string): string[] {
  const cells: string[] = [];
  let cell = '';
  const body = line.slice(1, -1);
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c === '\\' && i + 1 < body.length) {
      cell += c + body[i + 1];
      i++;
    } else if (c === '$') {
      const display = body[i + 1] === '$';
      const end = formulaEnd(body, i + (display ? 2 : 1), display);
      const stop = end < 0 ? i + (display ? 1 : 0) : end + (display ? 1 : 0);
      cell += body.slice(i, stop + 1);
      i = stop;
    } else if (c === '|') {
      cells.push(cell.trim());
      cell = '';
    } else {
      cell += c;
    }
  }
  cells.push(cell.trim());
  return cells;
}

function alignOf(cell: string): Align {
  const left = cell.startsWith(':');
  const right = cell.endsWith(':');
  return left && right ? 'center' : right ? 'right' : left ? 'left' : '';
}

function parseTable(lines: string[]): Block {
  const rows = lines.map(splitCells);
  let head: string[] | null = null;
  let align: Align[] = [];
  if (rows.length >= 2 && rows[1].every((c) => SEPARATOR_CELL.test(c))) {
    head = rows[0];
    align = rows[1].map(alignOf);
    rows.splice(0, 2);
  }
  const width = Math.max(head?.length ?? 0, ...rows.map((r) => r.length));
  const fill = (r: string[]) => Array.from({ length: width }, (_, k) => parseInline(r[k] ?? '', true));
  return {
    t: 'table',
    head: head ? fill(head) : null,
    align: Array.from({ length: width }, (_, k) => align[k] ?? ''),
    rows: rows.map(fill),
  };
}

// Reads a whole text. Plain text is one paragraph with its line breaks.
export function parseMarkup(text: string, format: TextFormat): Block[] {
  const source = text.replace(/\r\n?/g, '\n');
  if (format !== 'rich') {
    const c = parseInline(source.trim(), false);
    return c.length ? [{ t: 'p', c }] : [];
  }

  const lines = source.split('\n').map((l) => l.trim());
  const blocks: Block[] = [];
  for (let i = 0; i < lines.length; ) {
    const line = lines[i];
    if (!line) {
      i++;
      continue;
    }
    if (TABLE_LINE.test(line) && line.length > 1) {
      const start = i;
      while (i < lines.length && TABLE_LINE.test(lines[i]) && lines[i].length > 1) i++;
      blocks.push(parseTable(lines.slice(start, i)));
      continue;
    }
    if (BULLET.test(line)) {
      const items: Inline[][] = [];
      for (; i < lines.length && BULLET.test(lines[i]); i++) items.push(parseInline(lines[i].replace(BULLET, ''), true));
      blocks.push({ t: 'ul', items });
      continue;
    }
    const numbered = NUMBERED.exec(line);
    if (numbered) {
      const items: Inline[][] = [];
      for (; i < lines.length && NUMBERED.test(lines[i]); i++) items.push(parseInline(lines[i].replace(NUMBERED, ''), true));
      blocks.push({ t: 'ol', start: Number(numbered[1]), items });
      continue;
    }
    // A paragraph runs to the next empty line, list or table; a display formula may span lines.
    const start = i;
    i++;
    while (i < lines.length && lines[i] && !TABLE_LINE.test(lines[i]) && !BULLET.test(lines[i]) && !NUMBERED.test(lines[i])) i++;
    blocks.push({ t: 'p', c: parseInline(lines.slice(start, i).join('\n'), true) });
  }
  return blocks;
}

// The distinct image hashes of a rich text, in order of first appearance.
export function imageHashes(blocks: Block[]): string[] {
  const seen = new Set<string>();
  const walk = (nodes: Inline[]) => {
    for (const n of nodes) {
      if (n.t === 'img') seen.add(n.hash);
      else if ('c' in n) walk(n.c);
    }
  };
  for (const b of blocks) {
    if (b.t === 'p') walk(b.c);
    else if (b.t === 'table') [...(b.head ?? []), ...b.rows.flat()].forEach(walk);
    else b.items.forEach(walk);
  }
  return [...seen];
}
