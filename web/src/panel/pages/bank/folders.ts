import { snippetText } from '../../../shared/markup/snippet';
import { TYPE_LABELS, type BankItem, type FolderLevel, type FolderPath, type TextFormat } from './types';

// The bank has no folders of its own: Subject → Class → Category is read off the three text
// fields of the questions, so a folder exists exactly while some question carries its values.
// A place is where a teacher is looking: a folder (null below the chosen depth) and a search.

export interface Place {
  subject: string | null;
  class_name: string | null;
  category: string | null;
  search: string;
}

export const ROOT: Place = { subject: null, class_name: null, category: null, search: '' };

export const ALL_CLASSES = 'Semua kelas';
export const NO_CATEGORY = 'Tanpa kategori';

// What a folder at this level is called in lists and breadcrumbs; the empty class and category
// are real folders with a name of their own.
export function folderName(level: FolderLevel, value: string): string {
  if (level === 'class_name' && value === '') return ALL_CLASSES;
  if (level === 'category' && value === '') return NO_CATEGORY;
  return value;
}

export const LEVEL_LABELS: Record<FolderLevel, string> = {
  subject: 'Nama mapel',
  class_name: 'Nama kelas',
  category: 'Nama kategori',
};

// The deepest level chosen, or null at the top of the bank.
export function levelOf(place: Place): FolderLevel | null {
  if (place.subject === null) return null;
  if (place.class_name === null) return 'subject';
  if (place.category === null) return 'class_name';
  return 'category';
}

export function folderPath(place: Place): FolderPath | null {
  const level = levelOf(place);
  if (!level) return null;
  return { level, subject: place.subject ?? '', class_name: place.class_name ?? '', category: place.category ?? '' };
}

// The folder's own name (the value at its level).
export function currentName(place: Place): string {
  const level = levelOf(place);
  return level ? (place[level] ?? '') : '';
}

export function parentOf(place: Place): Place {
  const level = levelOf(place);
  if (level === 'category') return { ...place, category: null };
  if (level === 'class_name') return { ...place, class_name: null };
  return { ...place, subject: null };
}

// The same folder after its own level was renamed (as the server cleans names).
export function renamed(place: Place, name: string): Place {
  const level = levelOf(place);
  if (!level) return place;
  return { ...place, [level]: name.replace(/\s+/g, ' ').trim() };
}

// The URL query of a place: ?mapel=..&kelas=..&kategori=..&cari=.. An empty class or category is
// kept as an empty parameter ("kelas="), which differs from not having chosen one.
export function placeQuery(place: Place): string {
  const q = new URLSearchParams();
  if (place.subject !== null) q.set('mapel', place.subject);
  if (place.subject !== null && place.class_name !== null) q.set('kelas', place.class_name);
  if (place.subject !== null && place.class_name !== null && place.category !== null) q.set('kategori', place.category);
  if (place.search.trim()) q.set('cari', place.search);
  return q.toString();
}

export function readPlace(query: URLSearchParams): Place {
  const subject = query.get('mapel');
  const class_name = subject === null ? null : query.get('kelas');
  const category = class_name === null ? null : query.get('kategori');
  return { subject, class_name, category, search: query.get('cari') ?? '' };
}

export function inFolder(item: BankItem, place: Place): boolean {
  return (
    (place.subject === null || item.subject === place.subject) &&
    (place.class_name === null || item.class_name === place.class_name) &&
    (place.category === null || item.category === place.category)
  );
}

// Every word of the search must be found in the question's text, folder, creator or type, or be
// its number ("12" or "#12").
export function matchesSearch(item: BankItem, search: string): boolean {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [snippetText(item.body, item.format), item.subject, item.class_name, item.category, item.created_by, TYPE_LABELS[item.type]]
    .join('\n')
    .toLowerCase();
  return words.every((w) => hay.includes(w) || w.replace(/^#/, '') === String(item.id));
}

// The questions a place shows: a search looks through the whole bank, a folder shows everything
// below it.
export function visibleItems(items: BankItem[], place: Place): BankItem[] {
  if (place.search.trim()) return items.filter((i) => matchesSearch(i, place.search));
  return items.filter((i) => inFolder(i, place));
}

export interface SubFolder {
  value: string;
  name: string;
  count: number;
}

// The folders one level below a place, by name, with their question counts. The empty class
// ("Semua kelas") and category ("Tanpa kategori") come first.
export function subFolders(items: BankItem[], place: Place): SubFolder[] {
  const level = levelOf(place);
  const next: FolderLevel | null = level === null ? 'subject' : level === 'subject' ? 'class_name' : level === 'class_name' ? 'category' : null;
  if (!next) return [];
  const counts = new Map<string, number>();
  for (const item of items) {
    if (!inFolder(item, place)) continue;
    counts.set(item[next], (counts.get(item[next]) ?? 0) + 1);
  }
  return [...counts.entries()]
    .sort(([a], [b]) => (a === '' ? -1 : b === '' ? 1 : a.localeCompare(b, 'id', { numeric: true, sensitivity: 'base' })))
    .map(([value, count]) => ({ value, name: folderName(next, value), count }));
}

export function childPlace(place: Place, value: string): Place {
  const level = levelOf(place);
  if (level === null) return { ...place, subject: value, search: '' };
  if (level === 'subject') return { ...place, class_name: value, search: '' };
  return { ...place, category: value, search: '' };
}

// The nearest folder at or above a place that still holds questions (after a move or deletion
// emptied it).
export function existingPlace(items: BankItem[], place: Place): Place {
  let p = place;
  while (levelOf(p) !== null && !items.some((i) => inFolder(i, p))) p = parentOf(p);
  return p;
}

// The breadcrumb trail from the top of the bank down to the place.
export function trail(place: Place): { name: string; place: Place }[] {
  const out = [{ name: 'Semua mapel', place: { ...ROOT } }];
  if (place.subject === null) return out;
  out.push({ name: place.subject, place: { ...ROOT, subject: place.subject } });
  if (place.class_name === null) return out;
  out.push({ name: folderName('class_name', place.class_name), place: { ...ROOT, subject: place.subject, class_name: place.class_name } });
  if (place.category === null) return out;
  out.push({ name: folderName('category', place.category), place: { ...ROOT, subject: place.subject, class_name: place.class_name, category: place.category } });
  return out;
}

// The folder of a question as one line, e.g. "Matematika › Semua kelas › Tanpa kategori".
export function folderLine(item: { subject: string; class_name: string; category?: string }): string {
  const parts = [item.subject, folderName('class_name', item.class_name)];
  if (item.category !== undefined) parts.push(folderName('category', item.category));
  return parts.join(' › ');
}

// Distinct non-empty values of one field, sorted, for datalist suggestions.
export function distinct(values: string[]): string[] {
  return [...new Set(values.filter((v) => v !== ''))].sort((a, b) => a.localeCompare(b, 'id', { numeric: true, sensitivity: 'base' }));
}

export function shortSnippet(body: string, max = 80, format: TextFormat = 'rich'): string {
  const text = snippetText(body, format);
  return text.length > max ? text.slice(0, max).trimEnd() + '…' : text;
}
