// Late answers of the proctor's rooms: answers that reached the server after the deadline (or
// after the student finished), and old-device answers that came late. Each is accepted or refused
// with one click per row or per selection; the list follows the server, so an answer another
// proctor decided meanwhile is said so and disappears.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { Alert, Button, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { LoadError } from '../parts';
import { failureOf, outcomeOf, useServerList, type Outcome } from './decide';
import { clockText, spanText, type LateItem, type LateResponse } from './types';
import './proctor.css';

const LATE_API = '/api/panel/proktor/late';
// The list is looked at again this often while the page is visible.
const REFRESH_MS = 15_000;

// Why the answer is late, in words.
function whyLate(item: LateItem): string {
  if (item.after_finish) return 'dikirim setelah siswa menekan Selesai';
  const late = item.received_at - item.ends_at;
  return late > 0 ? `masuk ${spanText(late)} setelah batas waktu (${clockText(item.ends_at)})` : 'masuk setelah ujiannya ditutup';
}

// One student's waiting answers, in the order the server lists them.
interface StudentBlock {
  key: string;
  name: string;
  participantNo: string;
  roomName: string;
  items: LateItem[];
}

function byStudent(items: LateItem[]): StudentBlock[] {
  const out: StudentBlock[] = [];
  for (const item of items) {
    const key = `${item.participant_no}/${item.exam_id}`;
    let block = out.find((b) => b.key === key);
    if (!block) {
      block = { key, name: item.name, participantNo: item.participant_no, roomName: item.room_name, items: [] };
      out.push(block);
    }
    block.items.push(item);
  }
  return out;
}

export function LatePage() {
  const list = useServerList(() => panelApi<LateResponse>(LATE_API), REFRESH_MS);
  const data = list.data;
  const [picked, setPicked] = useState<number[]>([]);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const decide = useAction();

  // A choice whose answer has left the list is forgotten.
  useEffect(() => setPicked((p) => p.filter((id) => data?.late.some((l) => l.id === id))), [data]);

  const send = (ids: number[], accept: boolean) =>
    decide.run(async () => {
      setOutcome(null);
      try {
        const res = await panelApi<{ decided: number }>(LATE_API, { method: 'POST', body: { action: accept ? 'terima' : 'tolak', ids } });
        setOutcome(outcomeOf(accept ? 'diterima' : 'ditolak', ids.length, res.decided));
      } catch (err) {
        setOutcome(failureOf(err));
      }
      setPicked([]);
      await list.reload();
    });

  const blocks = useMemo(() => byStudent(data?.late ?? []), [data]);
  const toggle = (id: number, on: boolean) => setPicked((p) => (on ? [...p, id] : p.filter((x) => x !== id)));

  return (
    <section aria-labelledby="page-title" class="late-page">
      <div class="page-head">
        <h1 id="page-title">Jawaban terlambat</h1>
        <Button variant="secondary" onClick={() => void list.reload()} busy={list.busy}>
          Muat ulang
        </Button>
      </div>
      <p class="muted">
        Jawaban yang sampai setelah batas waktu tidak langsung dipakai. Terima bila keterlambatannya wajar (misalnya jaringan putus), tolak bila
        tidak. Jawaban yang diterima menggantikan jawaban resmi dan nilainya dihitung ulang.
      </p>
      {outcome && <Alert kind={outcome.kind}>{outcome.text}</Alert>}
      {list.error && !data && <LoadError message={list.error} busy={list.busy} onRetry={() => void list.reload()} />}
      {list.error && data && <Alert kind="error">{list.error}</Alert>}
      {!data && !list.error && <PageLoading />}
      {data?.no_assignment && <Alert kind="info">Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu sebagai pengawas di jadwal sesi.</Alert>}
      {data && !data.no_assignment && data.late.length === 0 && <p class="empty-note">Tidak ada jawaban terlambat yang menunggu keputusan.</p>}
      {picked.length > 0 && (
        <div class="bulk-bar" role="region" aria-label="Yang dipilih">
          <span>{picked.length} jawaban dipilih</span>
          <Button onClick={() => send(picked, true)} busy={decide.busy}>
            Terima yang dipilih
          </Button>
          <Button variant="secondary" onClick={() => send(picked, false)} busy={decide.busy}>
            Tolak yang dipilih
          </Button>
          <Button variant="ghost" onClick={() => setPicked([])}>
            Batal pilih
          </Button>
        </div>
      )}
      {blocks.map((b) => (
        <article key={b.key} class="card late-student" aria-label={b.name} data-participant={b.participantNo}>
          <header class="late-head">
            <input
              type="checkbox"
              aria-label={`Pilih semua jawaban ${b.name}`}
              checked={b.items.every((i) => picked.includes(i.id))}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setPicked((p) => (on ? [...new Set([...p, ...b.items.map((i) => i.id)])] : p.filter((id) => !b.items.some((i) => i.id === id))));
              }}
            />
            <div>
              <h2>{b.name}</h2>
              <p class="muted">
                {b.participantNo}
                {b.roomName && ` · ${b.roomName}`}
              </p>
            </div>
          </header>
          <ul class="decide-list">
            {b.items.map((item) => (
              <li key={item.id} class="decide-item" data-id={item.id}>
                <input
                  type="checkbox"
                  aria-label={`Pilih soal ${item.number} ${b.name}`}
                  checked={picked.includes(item.id)}
                  onChange={(e) => toggle(item.id, (e.currentTarget as HTMLInputElement).checked)}
                />
                <div class="decide-body">
                  <strong>Soal {item.number > 0 ? item.number : '—'}</strong>
                  {item.old_device && <span class="tag tag-warn">perangkat lama</span>}
                  <dl class="decide-values">
                    <dt>Jawaban terlambat</dt>
                    <dd class="decide-new">{item.late_value}</dd>
                    <dt>Jawaban resmi</dt>
                    <dd>{item.current}</dd>
                  </dl>
                  <span class="hint">
                    Pukul {clockText(item.received_at)}, {whyLate(item)}
                  </span>
                </div>
                <div class="decide-buttons">
                  <Button onClick={() => send([item.id], true)} busy={decide.busy} aria-label={`Terima soal ${item.number} ${b.name}`}>
                    Terima
                  </Button>
                  <Button variant="secondary" onClick={() => send([item.id], false)} busy={decide.busy} aria-label={`Tolak soal ${item.number} ${b.name}`}>
                    Tolak
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        </article>
      ))}
    </section>
  );
}
