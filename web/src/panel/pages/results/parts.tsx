import type { ComponentChildren } from 'preact';
import type { ImageSource } from '../../../shared/markup/Markup';
import { Button, useAction } from '../../../shared/ui';
import { panelBlob, panelDownload } from '../../api';
import { formatScore, type Cell } from './types';

// Question pictures for administrators, who need not be teachers: their own route, fetched once
// per visit with the staff token and shown from an object URL.
const images = new Map<string, Promise<string>>();

export const adminImageSource: ImageSource = (hash) => {
  let url = images.get(hash);
  if (!url) {
    url = panelBlob(`/api/panel/admin/media/${hash}`).then((blob) => URL.createObjectURL(blob));
    url.catch(() => images.delete(hash));
    images.set(hash, url);
  }
  return url;
};

// What a cell says in words: the status, and whether the score may still change. `short` for a
// table column.
export function cellLabel(cell: Cell | null, short = false): string {
  if (!cell) return 'Belum mulai';
  if (cell.status === 'bukan_peserta') return 'Bukan peserta';
  if (cell.status === 'mengerjakan') return 'Mengerjakan';
  if (cell.pending_essays > 0) {
    return short ? `Sementara · ${cell.pending_essays} esai` : `Sementara (${cell.pending_essays} esai belum dikoreksi)`;
  }
  return 'Selesai';
}

export function StatusTag({ cell, short }: { cell: Cell | null; short?: boolean }) {
  const kind = !cell
    ? 'tag-off'
    : cell.status === 'selesai'
      ? cell.pending_essays > 0
        ? 'tag-provisional'
        : 'tag-ok'
      : cell.status === 'mengerjakan'
        ? 'tag-me'
        : 'tag-off';
  const label = cellLabel(cell, short);
  return (
    <span class={`tag ${kind}`} title={short ? cellLabel(cell) : undefined}>
      {label}
    </span>
  );
}

// A short answer of the results table with its tick or cross drawn apart, so it reads at a glance
// and in print.
export function AnswerText({ text }: { text: string }) {
  const mark = text.endsWith(' ✓') ? 'ok' : text.endsWith(' ✗') ? 'wrong' : null;
  if (!mark) return <span class="answer-text">{text}</span>;
  return (
    <span class="answer-text">
      {text.slice(0, -2)}{' '}
      <span class={`mark mark-${mark}`} aria-label={mark === 'ok' ? 'benar' : 'salah'}>
        {mark === 'ok' ? '✓' : '✗'}
      </span>
    </span>
  );
}

// The score of a finished cell ("—" for anything else).
export function scoreText(cell: Cell | null): string {
  return cell && cell.status === 'selesai' ? formatScore(cell.score) : '—';
}

// A workbook download: the button shows its progress, and a failure says why next to it.
export function DownloadButton({ path, name, children }: { path: string; name: string; children: ComponentChildren }) {
  const action = useAction();
  return (
    <span class="download no-print">
      <Button variant="secondary" busy={action.busy} onClick={() => action.run(() => panelDownload(path, name))}>
        {children}
      </Button>
      {action.error && <span class="download-error" role="alert">{action.error}</span>}
    </span>
  );
}
