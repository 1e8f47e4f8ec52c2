import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link, navigate, useLocation } from '../../router';
import { ConfirmBox, FormEnd, LoadError } from '../parts';
import { FolderBrowser, QuestionFacts, SuggestField } from './FolderBrowser';
import {
  currentName,
  distinct,
  existingPlace,
  folderLine,
  folderName,
  folderPath,
  LEVEL_LABELS,
  levelOf,
  placeQuery,
  readPlace,
  renamed,
  shortSnippet,
  trail,
  visibleItems,
  type Place,
} from './folders';
import { BANK_PATH, editorHref, IMPORT_PATH, PACKAGES_PATH, type BankItem, type BankList, type BulkResult } from './types';
import './bank.css';

type Open = null | { kind: 'delete' } | { kind: 'category' } | { kind: 'rename' } | { kind: 'delete-folder'; count: number };

// What a bulk action did: its sentence, and the questions the server left alone with its reasons.
interface Outcome {
  message: string;
  skipped: { id: number; snippet: string; reason: string }[];
}

// Long folders are drawn in pages so a bank of thousands of questions stays quick on a phone.
const PAGE = 200;

function outcomeOf(res: BulkResult, message: string, before: BankItem[]): Outcome {
  const byId = new Map(before.map((i) => [i.id, i]));
  return {
    message,
    skipped: res.skipped.map((s) => ({ id: s.id, reason: s.reason, snippet: shortSnippet(byId.get(s.id)?.body ?? '', 60, byId.get(s.id)?.format) })),
  };
}

// The shared bank browsed by folders (subject → class → category), with search and bulk actions.
// The folder and the search live in the address, so a reload keeps the teacher where they were.
export function BankPage() {
  const { query } = useLocation();
  const place = readPlace(query);
  const [list, setList] = useState<BankList | null>(null);
  const [picked, setPicked] = useState<Set<number>>(new Set());
  const [open, setOpen] = useState<Open>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [shown, setShown] = useState(PAGE);
  const load = useAction();

  // A place to move to goes with the new list in one render, so the folder check below never sees
  // the new folder against the old list.
  const reload = (next?: Place) =>
    load.run(async () => {
      const res = await panelApi<BankList>('/api/panel/guru/questions');
      if (next) go(next);
      setList(res);
      const ids = new Set(res.questions.map((q) => q.id));
      setPicked((p) => new Set([...p].filter((id) => ids.has(id))));
    });
  useEffect(() => {
    reload();
  }, []);

  // Opening a folder is a step the browser's Back undoes (up one folder, not out of the bank);
  // typing a search and the page's own corrections only replace the address.
  const go = (p: Place, opts: { step?: boolean } = {}) => {
    const qs = placeQuery(p);
    navigate(BANK_PATH + (qs ? '?' + qs : ''), { replace: !opts.step });
    setShown(PAGE);
  };

  // A folder emptied by a move or deletion (or renamed elsewhere) gives way to its nearest parent.
  useEffect(() => {
    if (!list || place.search.trim()) return;
    const there = existingPlace(list.questions, place);
    if (placeQuery(there) !== placeQuery(place)) go(there);
  }, [list, query.toString()]);

  const items = list?.questions ?? [];
  const visible = visibleItems(items, place);
  const chosen = visible.filter((i) => picked.has(i.id));
  const level = levelOf(place);
  const searching = place.search.trim() !== '';
  const path = folderPath(place);
  const folderCount = searching ? 0 : visible.length;

  const close = () => setOpen(null);
  const act = (o: Open) => {
    setOutcome(null);
    setOpen(o);
  };
  const finished = async (o: Outcome, next?: Place) => {
    setOpen(null);
    setPicked(new Set());
    await reload(next);
    setOutcome(o);
  };
  const pick = (ids: number[], on: boolean) =>
    setPicked((p) => {
      const n = new Set(p);
      for (const id of ids) on ? n.add(id) : n.delete(id);
      return n;
    });

  const editable = (i: BankItem) => !!list && (list.can_edit_all || i.created_by === list.me);
  const allPicked = visible.length > 0 && chosen.length === visible.length;

  return (
    <section aria-labelledby="page-title" class="bank-page">
      <div class="page-head">
        <h1 id="page-title">Bank soal</h1>
        <div class="btn-row">
          <Link class="btn btn-secondary" href={PACKAGES_PATH}>
            <span>Paket soal</span>
          </Link>
          <Link class="btn btn-secondary" href={IMPORT_PATH}>
            <span>Impor soal</span>
          </Link>
          <Link
            class="btn btn-primary"
            href={editorHref(null, {
              subject: place.subject ?? undefined,
              class_name: place.class_name ?? undefined,
              category: place.category ?? undefined,
            })}
          >
            <span>Soal baru</span>
          </Link>
        </div>
      </div>
      <p class="muted">
        Semua guru melihat seluruh soal. Soal hanya bisa diubah atau dihapus oleh pembuatnya, atau oleh guru yang juga admin.
      </p>

      {outcome && <OutcomeView outcome={outcome} />}
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={() => reload()} />}
      {!list && !load.error && <PageLoading />}

      {list && items.length === 0 && (
        <div class="card empty">
          <p>Bank soal masih kosong. Buat soal pertama dengan tombol Soal baru; mapel, kelas, dan kategorinya menjadi folder di sini.</p>
        </div>
      )}

      {list && items.length > 0 && (
        <>
          <FolderBrowser
            id="bank"
            items={items}
            place={place}
            onPlace={(p) => {
              setOutcome(null);
              const folder = (x: Place) => placeQuery({ ...x, search: '' });
              go(p, { step: p.search === place.search && folder(p) !== folder(place) });
            }}
          />

          {path && !searching && (
            <div class="folder-bar">
              <h2>
                {folderName(path.level, currentName(place))} <span class="muted folder-total">· {folderCount} soal</span>
              </h2>
              <div class="btn-row">
                <Button variant="secondary" onClick={() => act({ kind: 'rename' })}>
                  Ganti nama folder
                </Button>
                <Button variant="secondary" onClick={() => act({ kind: 'delete-folder', count: folderCount })}>
                  Hapus folder
                </Button>
              </div>
            </div>
          )}

          {visible.length === 0 ? (
            <p class="card empty">
              {searching
                ? 'Tidak ada soal yang cocok dengan pencarian ini. Coba kata lain, atau cari nomor soal seperti #12.'
                : 'Folder ini kosong.'}
            </p>
          ) : (
            <>
              <div class="bulk-bar">
                <div class="bulk-pick">
                  <label class="check-all">
                    <input type="checkbox" checked={allPicked} onChange={() => pick(visible.map((i) => i.id), !allPicked)} />
                    <span>Pilih semua ({visible.length})</span>
                  </label>
                  <span class="muted" aria-live="polite">
                    {chosen.length > 0 ? `${chosen.length} soal dipilih` : ''}
                  </span>
                </div>
                <div class="btn-row">
                  <Button variant="secondary" disabled={chosen.length === 0} onClick={() => act({ kind: 'category' })}>
                    Pindah kategori
                  </Button>
                  <Button variant="danger" disabled={chosen.length === 0} onClick={() => act({ kind: 'delete' })}>
                    Hapus
                  </Button>
                </div>
              </div>
              <ul class="q-list" aria-label="Daftar soal">
                {visible.slice(0, shown).map((item) => (
                  <li key={item.id} class="q-row" data-question={item.id}>
                    <input
                      type="checkbox"
                      aria-label={`Pilih soal #${item.id}`}
                      checked={picked.has(item.id)}
                      onChange={(e) => pick([item.id], (e.currentTarget as HTMLInputElement).checked)}
                    />
                    <div class="q-main">
                      <Link href={editorHref(item.id)} class="q-link">
                        <span class="q-id">#{item.id}</span> {shortSnippet(item.body, 160, item.format) || <em>(tanpa teks)</em>}
                      </Link>
                      <QuestionFacts
                        item={item}
                        me={list.me}
                        folder={searching || level !== 'category' ? folderLine(item) : undefined}
                        readOnly={!editable(item)}
                      />
                    </div>
                  </li>
                ))}
              </ul>
              {visible.length > shown && (
                <Button variant="secondary" class="show-more" onClick={() => setShown((n) => n + PAGE)}>
                  Tampilkan lebih banyak ({visible.length - shown} lagi)
                </Button>
              )}
            </>
          )}
        </>
      )}

      <Dialog open={open?.kind === 'delete'} title="Hapus soal?" onClose={close}>
        {open?.kind === 'delete' && (
          <ConfirmBox
            danger
            confirmLabel={`Hapus ${chosen.length} soal`}
            onCancel={close}
            onConfirm={async () => {
              const res = await panelApi<BulkResult>('/api/panel/guru/questions/delete', { body: { ids: chosen.map((i) => i.id) } });
              await finished(outcomeOf(res, `${res.done} soal dihapus.`, items));
            }}
          >
            <p>
              <strong>{chosen.length} soal</strong> terpilih dihapus dari bank soal. Soal yang dipakai ujian, sudah dijawab siswa, ada di
              paket soal, atau milik guru lain dilewati.
            </p>
          </ConfirmBox>
        )}
      </Dialog>

      <Dialog open={open?.kind === 'category'} title="Pindah kategori" onClose={close}>
        {open?.kind === 'category' && (
          <NameForm
            id="move-category"
            label="Kategori tujuan"
            initial=""
            hint="Ketik kategori baru atau pilih yang sudah ada. Kosongkan untuk Tanpa kategori."
            suggestions={distinct(
              items.filter((i) => chosen.some((c) => c.subject === i.subject && c.class_name === i.class_name)).map((i) => i.category),
            )}
            intro={<p>{chosen.length} soal terpilih dipindah ke kategori lain di mapel dan kelas yang sama.</p>}
            submitLabel="Pindahkan"
            onCancel={close}
            onSubmit={async (category) => {
              const res = await panelApi<BulkResult>('/api/panel/guru/questions/category', {
                body: { ids: chosen.map((i) => i.id), category },
              });
              const name = folderName('category', category.replace(/\s+/g, ' ').trim());
              await finished(outcomeOf(res, `${res.done} soal dipindah ke kategori ${name}.`, items));
            }}
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'rename'} title="Ganti nama folder" onClose={close}>
        {open?.kind === 'rename' && path && (
          <NameForm
            id="folder-name"
            label={LEVEL_LABELS[path.level]}
            initial={currentName(place)}
            hint={
              path.level === 'subject'
                ? undefined
                : path.level === 'class_name'
                  ? 'Kosongkan untuk Semua kelas.'
                  : 'Kosongkan untuk Tanpa kategori.'
            }
            suggestions={[]}
            intro={
              <p>
                Folder <strong>{trail(place).slice(1).map((s) => s.name).join(' › ')}</strong> berisi {folderCount} soal. Soal milik guru
                lain tidak ikut berganti folder. Nama yang sudah ada menggabungkan kedua folder.
              </p>
            }
            submitLabel="Simpan nama"
            onCancel={close}
            onSubmit={async (name) => {
              const res = await panelApi<BulkResult>('/api/panel/guru/questions/folder/rename', { body: { path, name } });
              const next = renamed(place, name);
              const label = folderName(path.level, currentName(next));
              await finished(outcomeOf(res, `${res.done} soal dipindah ke folder ${label}.`, items), res.done > 0 ? next : undefined);
            }}
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'delete-folder'} title="Hapus folder?" onClose={close}>
        {open?.kind === 'delete-folder' && path && (
          <ConfirmBox
            danger
            confirmLabel="Hapus folder"
            onCancel={close}
            onConfirm={async () => {
              const res = await panelApi<BulkResult>('/api/panel/guru/questions/folder/delete', { body: { path } });
              await finished(outcomeOf(res, `${res.done} soal dihapus.`, items));
            }}
          >
            <p>
              Folder <strong>{trail(place).slice(1).map((s) => s.name).join(' › ')}</strong> berisi <strong>{open.count} soal</strong>. Semua
              soal di dalamnya dihapus, kecuali yang dipakai ujian, sudah dijawab siswa, ada di paket soal, atau milik guru lain.
            </p>
          </ConfirmBox>
        )}
      </Dialog>
    </section>
  );
}

function OutcomeView({ outcome }: { outcome: Outcome }) {
  return (
    <div class="outcome">
      <Alert kind={outcome.skipped.length > 0 ? 'warning' : 'success'}>
        <p class="outcome-line">{outcome.message}</p>
        {outcome.skipped.length > 0 && (
          <>
            <p class="outcome-line">{outcome.skipped.length} soal dilewati:</p>
            <ul class="skipped" aria-label="Soal yang dilewati">
              {outcome.skipped.map((s) => (
                <li key={s.id}>
                  <strong>#{s.id}</strong>
                  {s.snippet && <span class="skipped-snippet"> {s.snippet}</span>} — {s.reason}
                </li>
              ))}
            </ul>
          </>
        )}
      </Alert>
    </div>
  );
}

function NameForm({
  id,
  label,
  initial,
  hint,
  suggestions,
  intro,
  submitLabel,
  onSubmit,
  onCancel,
}: {
  id: string;
  label: string;
  initial: string;
  hint?: string;
  suggestions: string[];
  intro: ComponentChildren;
  submitLabel: string;
  onSubmit: (value: string) => Promise<void>;
  onCancel: () => void;
}) {
  const [value, setValue] = useState(initial);
  const { busy, error, run } = useAction();
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        run(() => onSubmit(value));
      }}
    >
      {intro}
      <SuggestField id={id} label={label} value={value} onValue={setValue} suggestions={suggestions} hint={hint} autoFocus />
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel={submitLabel} />
    </form>
  );
}
