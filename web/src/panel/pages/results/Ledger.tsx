import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, PageLoading, useAction } from '../../../shared/ui';
import { panelApi } from '../../api';
import { Link, navigate } from '../../router';
import { LoadError } from '../parts';
import type { ClassSummary } from '../Students';
import type { Group } from '../exams/types';
import { DownloadButton } from './parts';
import { detailHref, formatScore, ledgerHref, type Cell, type Ledger } from './types';
import './results.css';

function LedgerCell({ cell, who, exam }: { cell: Cell | undefined; who: string; exam: string }) {
  if (!cell) return <span class="none" title="Belum mengerjakan">belum</span>;
  if (cell.status === 'bukan_peserta') {
    return (
      <span class="none" title="Bukan peserta ujian ini">
        —
      </span>
    );
  }
  const label = `${who}, ${exam}`;
  if (cell.status === 'mengerjakan') {
    return (
      <Link href={detailHref(cell.attempt_id)} aria-label={`${label}: mengerjakan`}>
        <span class="none">mengerjakan</span>
      </Link>
    );
  }
  const provisional = cell.pending_essays > 0;
  return (
    <>
      <Link
        href={detailHref(cell.attempt_id)}
        aria-label={`${label}: ${formatScore(cell.score)}${provisional ? ', sementara' : ''}${cell.makeup ? ', susulan' : ''}`}
      >
        {formatScore(cell.score)}
        {provisional && '*'}
      </Link>
      {provisional && <span class="cell-note">sementara ({cell.pending_essays} esai)</span>}
      {cell.makeup && <span class="cell-note makeup">susulan</span>}
    </>
  );
}

// The official marks of one class: a row per active student, a column per exam of the class, a
// cell that opens the attempt it shows. Class and group live in the address, so coming back from
// an attempt shows the same ledger.
export function LedgerPage({ className, group }: { className: string; group: string }) {
  const [classes, setClasses] = useState<ClassSummary[] | null>(null);
  const [groups, setGroups] = useState<Group[]>([]);
  const [ledger, setLedger] = useState<Ledger | null>(null);
  const choices = useAction();
  const load = useAction();

  const loadChoices = () =>
    choices.run(async () => {
      const [c, g] = await Promise.all([
        panelApi<{ classes: ClassSummary[] }>('/api/panel/admin/classes'),
        panelApi<{ groups: Group[] }>('/api/panel/admin/exam-groups'),
      ]);
      setClasses(c.classes.filter((k) => k.students > k.simulation));
      setGroups(g.groups);
    });
  const loadLedger = () =>
    load.run(async () => {
      if (!className) return;
      const q = new URLSearchParams({ class: className });
      if (group) q.set('group', group);
      setLedger(await panelApi<Ledger>(`/api/panel/admin/ledger?${q}`));
    });
  useEffect(() => {
    loadChoices();
  }, []);
  useEffect(() => {
    loadLedger();
  }, [className, group]);

  const pick = (c: string, g: string) => navigate(ledgerHref(c, g), { replace: true });

  return (
    <section aria-labelledby="page-title" class="results-page">
      <div class="page-head">
        <h1 id="page-title">Leger nilai{className ? ` ${className}` : ''}</h1>
        {ledger && ledger.rows.length > 0 && (
          <DownloadButton
            path={`/api/panel/admin/ledger.xlsx?${new URLSearchParams(group ? { class: className, group } : { class: className })}`}
            name="nilai.xlsx"
          >
            Unduh Excel
          </DownloadButton>
        )}
        <DownloadButton path={`/api/panel/admin/results.xlsx${group ? `?group=${encodeURIComponent(group)}` : ''}`} name="nilai-grup.xlsx">
          Unduh rekap grup
        </DownloadButton>
        {ledger && ledger.rows.length > 0 && (
          <Button variant="secondary" class="no-print" onClick={() => window.print()}>
            Cetak
          </Button>
        )}
      </div>
      <p class="muted no-print">
        Nilai resmi satu kelas: satu kolom per ujian kelas itu. Ujian simulasi tidak ikut; nilai ujian susulan mengisi kolom ujian
        aslinya.
      </p>
      {choices.error && <LoadError message={choices.error} busy={choices.busy} onRetry={loadChoices} />}
      {classes && (
        <div class="ledger-controls">
          <div class="field">
            <label for="ledger-class">Kelas</label>
            <select id="ledger-class" value={className} onChange={(e) => pick((e.currentTarget as HTMLSelectElement).value, group)}>
              <option value="">Pilih kelas…</option>
              {classes.map((c) => (
                <option key={c.class_name} value={c.class_name}>
                  {c.class_name}
                </option>
              ))}
            </select>
          </div>
          <div class="field">
            <label for="ledger-group">Grup ujian</label>
            <select id="ledger-group" value={group} onChange={(e) => pick(className, (e.currentTarget as HTMLSelectElement).value)}>
              <option value="">Semua grup aktif dan tanpa grup</option>
              <option value="none">Hanya tanpa grup</option>
              {groups.map((g) => (
                <option key={g.id} value={String(g.id)}>
                  {g.name}
                  {g.archived ? ' (arsip)' : ''}
                </option>
              ))}
            </select>
          </div>
        </div>
      )}
      {!classes && !choices.error && <PageLoading />}
      {classes && !className && <Alert kind="info">Pilih kelas untuk melihat legernya.</Alert>}
      {className && load.error && <LoadError message={load.error} busy={load.busy} onRetry={loadLedger} />}
      {className && !load.error && (!ledger || ledger.class_name !== className) && <PageLoading />}
      {className && ledger && ledger.class_name === className && !load.error && <LedgerTable ledger={ledger} />}
    </section>
  );
}

function LedgerTable({ ledger }: { ledger: Ledger }) {
  if (ledger.rows.length === 0) {
    return (
      <div class="card empty">
        <p>Kelas ini tidak punya siswa aktif.</p>
      </div>
    );
  }
  if (ledger.exams.length === 0) {
    return (
      <div class="card empty">
        <p>Belum ada ujian untuk kelas ini pada pilihan grup ini.</p>
      </div>
    );
  }
  return (
    <>
      <div class="ledger-scroll" tabIndex={0} role="region" aria-label={`Leger ${ledger.class_name}`}>
        <table class="ledger-table">
          <thead>
            <tr>
              <th scope="col" class="student">
                Siswa
              </th>
              {ledger.exams.map((e) => (
                <th scope="col" key={e.id} class="ledger-exam" data-exam={e.id}>
                  {e.title}
                  <small>
                    {e.subject} · bobot {formatScore(e.max_points)}
                  </small>
                  {e.grades_locked_at > 0 && <small>nilai dikunci</small>}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {ledger.rows.map((r) => (
              <tr key={r.participant_no} data-participant={r.participant_no}>
                <th scope="row" class="student">
                  {r.name}
                  <small>{r.participant_no}</small>
                </th>
                {ledger.exams.map((e) => (
                  <td key={e.id} class="ledger-cell">
                    <LedgerCell cell={r.cells[String(e.id)]} who={r.name} exam={e.title} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <p class="hint legend">
        <span>* sementara: ada esai yang belum dikoreksi (dihitung 0 dulu)</span>
        <span>susulan: nilai dari ujian susulan</span>
        <span>—: bukan peserta</span>
        <span>belum: peserta yang belum mengerjakan</span>
      </p>
    </>
  );
}
