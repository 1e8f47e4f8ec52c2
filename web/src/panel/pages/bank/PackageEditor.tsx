import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, PageLoading, TextField, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link, navigate, useLeaveGuard } from '../../router';
import { FolderBrowser, QuestionFacts, SuggestField } from './FolderBrowser';
import { Snippet } from '../../../shared/markup/Snippet';
import { distinct, folderLine, ROOT, visibleItems, type Place } from './folders';
import { formatPoints, PACKAGE_EDITOR_PATH, PACKAGES_PATH, type BankItem, type BankList, type Package, type PackageInput, type PackageItem } from './types';
import './bank.css';
import { LoadError } from '../parts';

// One chosen question; the weight is kept as typed until saving (a teacher may type "1,5").
interface Row {
  question_id: number;
  points: string;
  item: Pick<PackageItem, 'type' | 'body' | 'subject' | 'class_name' | 'has_image' | 'format'>;
}

export const LOCKED_TEXT =
  'Paket ini dipakai ujian yang sudah dimulai siswa, jadi tidak bisa diubah. Buat paket baru untuk ujian berikutnya.';

// A message to show on the page a new package is reopened on after its first save.
let flash: string | null = null;

const PICKER_PAGE = 100;

function weightOf(text: string): number {
  const n = Number(text.trim().replace(',', '.'));
  // Anything unreadable goes to the server as 0, which refuses it with the item's number.
  return text.trim() !== '' && Number.isFinite(n) ? n : 0;
}

// Weights are typed and shown with a decimal comma, as teachers write them.
function weightText(n: number): string {
  return String(n).replace('.', ',');
}

// The weight proposed for a question put into a package: an essay's own maximum score, else 1.
function proposedWeight(item: BankItem): string {
  return item.type === 'essay' && item.max_score > 0 ? weightText(item.max_score) : '1';
}

// One package: its questions picked from the bank, with weights and order.
export function PackageEditorPage({ id }: { id: number | null }) {
  const [bank, setBank] = useState<BankList | null>(null);
  const [pkg, setPkg] = useState<Package | null>(null);
  const [name, setName] = useState('');
  const [subject, setSubject] = useState('');
  const [className, setClassName] = useState('');
  const [rows, setRows] = useState<Row[]>([]);
  const [dirty, setDirty] = useState(false);
  const [place, setPlace] = useState<Place>(ROOT);
  const [shown, setShown] = useState(PICKER_PAGE);
  const [saved, setSaved] = useState<string | null>(() => {
    const f = flash;
    flash = null;
    return f;
  });
  const load = useAction();
  const save = useAction();

  const fill = (p: Package) => {
    setPkg(p);
    setName(p.name);
    setSubject(p.subject);
    setClassName(p.class_name);
    setRows(p.items.map((i) => ({ question_id: i.question_id, points: weightText(i.points), item: i })));
    setDirty(false);
  };
  const reload = () =>
    load.run(async () => {
      const [b, p] = await Promise.all([
        panelApi<BankList>('/api/panel/guru/questions'),
        id ? panelApi<Package>('/api/panel/guru/packages/' + id) : Promise.resolve(null),
      ]);
      setBank(b);
      if (p) fill(p);
    });
  useEffect(() => {
    reload();
  }, []);

  useLeaveGuard(dirty, 'Perubahan paket ini belum disimpan. Tinggalkan halaman dan buang perubahannya?');

  const readOnly = !!pkg && !pkg.can_edit;
  // Any change answers the last save's complaint, or leaves it to the next save to repeat.
  const change = <T,>(set: (v: T) => void) => (v: T) => {
    set(v);
    setDirty(true);
    setSaved(null);
    save.setError(null);
  };
  const edit = (f: (rows: Row[]) => Row[]) => {
    setRows(f);
    setDirty(true);
    setSaved(null);
    save.setError(null);
  };
  const add = (items: BankItem[]) => {
    if (items.length === 0) return;
    edit((rs) => [
      ...rs,
      ...items.filter((i) => !rs.some((r) => r.question_id === i.id)).map((i) => ({ question_id: i.id, points: proposedWeight(i), item: i })),
    ]);
    // A new package takes its subject and class from its first question.
    if (rows.length === 0 && subject.trim() === '' && className.trim() === '') {
      setSubject(items[0].subject);
      setClassName(items[0].class_name);
    }
  };
  const move = (index: number, by: number) =>
    edit((rs) => {
      const to = index + by;
      if (to < 0 || to >= rs.length) return rs;
      const next = [...rs];
      [next[index], next[to]] = [next[to], next[index]];
      return next;
    });

  const submit = () =>
    save.run(async () => {
      const input: PackageInput = {
        name,
        subject,
        class_name: className,
        items: rows.map((r) => ({ question_id: r.question_id, points: weightOf(r.points) })),
      };
      if (id) {
        await panelApi<{ id: number }>('/api/panel/guru/packages/' + id, { method: 'PUT', body: input });
        const p = await panelApi<Package>('/api/panel/guru/packages/' + id);
        fill(p);
        setSaved('Paket tersimpan.');
      } else {
        const res = await panelApi<{ id: number }>('/api/panel/guru/packages', { body: input });
        setDirty(false);
        flash = 'Paket tersimpan.';
        navigate(`${PACKAGE_EDITOR_PATH}?id=${res.id}`, { replace: true });
      }
    });

  const title = id ? (readOnly ? 'Paket soal' : 'Ubah paket soal') : 'Paket soal baru';
  const total = rows.reduce((sum, r) => sum + weightOf(r.points), 0);
  const items = bank?.questions ?? [];
  const chosen = new Set(rows.map((r) => r.question_id));
  // By number, the order the teacher wrote them in, which is the order a paper is read in; the
  // bank lists the newest change first, which suits editing but not building a paper. "Tambah
  // semua" adds them exactly as listed here.
  const visible = visibleItems(items, place).sort((a, b) => a.id - b.id);
  const addable = visible.filter((i) => !chosen.has(i.id));
  // At the top of the bank the picker shows only the subjects: the whole bank is too long a list.
  const atTop = place.subject === null && place.search.trim() === '';

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">{title}</h1>
        {id && (
          <a class="btn btn-secondary" href={`/preview.html?paket=${id}`} target="tavi-pratinjau-paket">
            <span>Pratinjau paket</span>
          </a>
        )}
        <Link class="btn btn-secondary" href={PACKAGES_PATH}>
          <span>Daftar paket</span>
        </Link>
      </div>
      {load.error && <LoadError message={load.error} busy={load.busy} onRetry={() => reload()} />}
      {(!bank || (id && !pkg)) && !load.error && <PageLoading />}
      {bank && (!id || pkg) && (
        <>
          {pkg?.locked && <Alert kind="warning">{LOCKED_TEXT}</Alert>}
          {pkg && !pkg.locked && !pkg.can_edit && (
            <Alert kind="info">
              Paket ini milik {pkg.created_by}. Hanya pembuatnya, atau guru yang juga admin, yang boleh mengubahnya; kamu bisa melihat isinya.
            </Alert>
          )}
          {pkg && pkg.exams.length > 0 && !pkg.locked && (
            <p class="muted">
              Dipakai ujian: {pkg.exams.join(', ')}. Perubahan paket langsung berlaku untuk ujian yang belum dimulai siswa.
            </p>
          )}
          {saved && <Alert kind="success">{saved}</Alert>}
          <div class="package-editor" style={readOnly ? { gridTemplateColumns: '1fr' } : undefined}>
            <div class="card">
              <form
                noValidate
                aria-label="Isi paket"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (!readOnly) submit();
                }}
              >
                <div class="package-fields">
                  <TextField id="package-name" label="Nama paket" value={name} onValue={change(setName)} autoComplete="off" disabled={readOnly} />
                  <SuggestField
                    id="package-subject"
                    label="Mapel"
                    value={subject}
                    onValue={change(setSubject)}
                    suggestions={distinct(items.map((i) => i.subject))}
                    disabled={readOnly}
                  />
                  <SuggestField
                    id="package-class"
                    label="Kelas"
                    value={className}
                    onValue={change(setClassName)}
                    suggestions={distinct(items.map((i) => i.class_name))}
                    hint="Kosongkan untuk semua kelas."
                    disabled={readOnly}
                  />
                </div>
                <h2>Soal di paket</h2>
                <p class="package-total" aria-live="polite">
                  <span>{rows.length} soal</span>
                  <span>Total {formatPoints(total)} poin</span>
                </p>
                {rows.length === 0 ? (
                  <p class="muted">{readOnly ? 'Paket ini kosong.' : 'Belum ada soal. Tambahkan soal dari bank soal di bagian Tambah soal.'}</p>
                ) : (
                  <ol class="p-items" aria-label="Soal di paket">
                    {rows.map((r, i) => (
                      <PackageRow
                        key={r.question_id}
                        row={r}
                        n={i + 1}
                        last={i === rows.length - 1}
                        readOnly={readOnly}
                        onPoints={(v) => edit((rs) => rs.map((x) => (x.question_id === r.question_id ? { ...x, points: v } : x)))}
                        onMove={(by) => move(i, by)}
                        onRemove={() => edit((rs) => rs.filter((x) => x.question_id !== r.question_id))}
                      />
                    ))}
                  </ol>
                )}
                {save.error && <Alert kind="error">{save.error}</Alert>}
                {!readOnly && (
                  <div class="save-bar">
                    <Button type="submit" busy={save.busy}>
                      Simpan paket
                    </Button>
                    {dirty && <span class="muted">Ada perubahan yang belum disimpan.</span>}
                  </div>
                )}
              </form>
            </div>

            {!readOnly && (
              <div class="card" role="region" aria-labelledby="picker-title">
                <h2 id="picker-title">Tambah soal</h2>
                {items.length === 0 ? (
                  <p class="muted">Bank soal masih kosong. Buat soal dulu di halaman Bank soal.</p>
                ) : (
                  <>
                    <FolderBrowser
                      id="picker"
                      items={items}
                      place={place}
                      onPlace={(p) => {
                        setPlace(p);
                        setShown(PICKER_PAGE);
                      }}
                    />
                    {!atTop && addable.length > 1 && (
                      <p>
                        <Button variant="secondary" onClick={() => add(addable)}>
                          Tambah semua ({addable.length})
                        </Button>
                      </p>
                    )}
                    {atTop ? (
                      <p class="muted">Buka folder mapel atau cari soal untuk menambahkannya ke paket.</p>
                    ) : visible.length === 0 ? (
                      <p class="muted">Tidak ada soal yang cocok dengan pencarian ini.</p>
                    ) : (
                      <ul class="picker-list" aria-label="Soal di bank">
                        {visible.slice(0, shown).map((item) => (
                          <li key={item.id} data-question={item.id}>
                            <div class="q-main">
                              <span class="p-text">
                                <span class="q-id">#{item.id}</span> <Snippet body={item.body} format={item.format} max={120} />
                              </span>
                              <QuestionFacts item={item} folder={folderLine(item)} />
                            </div>
                            {chosen.has(item.id) ? (
                              <Button variant="ghost" disabled aria-label={`Soal #${item.id} sudah ditambahkan`}>
                                Sudah ditambahkan
                              </Button>
                            ) : (
                              <Button variant="secondary" onClick={() => add([item])} aria-label={`Tambah soal #${item.id}`}>
                                Tambah
                              </Button>
                            )}
                          </li>
                        ))}
                      </ul>
                    )}
                    {!atTop && visible.length > shown && (
                      <Button variant="secondary" class="show-more" onClick={() => setShown((n) => n + PICKER_PAGE)}>
                        Tampilkan lebih banyak ({visible.length - shown} lagi)
                      </Button>
                    )}
                  </>
                )}
              </div>
            )}
          </div>
        </>
      )}
    </section>
  );
}

function PackageRow({
  row,
  n,
  last,
  readOnly,
  onPoints,
  onMove,
  onRemove,
}: {
  row: Row;
  n: number;
  last: boolean;
  readOnly: boolean;
  onPoints: (v: string) => void;
  onMove: (by: number) => void;
  onRemove: () => void;
}) {
  const inputId = `weight-${row.question_id}`;
  return (
    <li class="p-item" data-question={row.question_id}>
      <span class="p-no">{n}.</span>
      <div class="p-body">
        <span class="p-text">
          <span class="q-id">#{row.question_id}</span> <Snippet body={row.item.body} format={row.item.format} max={140} />
        </span>
        <QuestionFacts item={row.item} folder={folderLine(row.item)} />
      </div>
      <div class="p-controls">
        <span class="p-weight">
          <label for={inputId}>Bobot</label>
          <input
            id={inputId}
            type="text"
            inputMode="decimal"
            aria-label={`Bobot soal ke-${n}`}
            value={row.points}
            disabled={readOnly}
            onInput={(e) => onPoints((e.currentTarget as HTMLInputElement).value)}
          />
        </span>
        {!readOnly && (
          <>
            <Button variant="ghost" disabled={n === 1} onClick={() => onMove(-1)} aria-label={`Naikkan soal ke-${n}`}>
              ↑ Naik
            </Button>
            <Button variant="ghost" disabled={last} onClick={() => onMove(1)} aria-label={`Turunkan soal ke-${n}`}>
              ↓ Turun
            </Button>
            <Button variant="ghost" onClick={onRemove} aria-label={`Keluarkan soal ke-${n}`}>
              Keluarkan
            </Button>
          </>
        )}
      </div>
    </li>
  );
}
