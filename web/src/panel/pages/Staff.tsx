import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Dialog, PageLoading, TextField, useAction } from '../../shared/ui';
import { panelApi, panelDownload } from '../api';
import { ConfirmBox, FormEnd } from './parts';
import { ROLE_DESCRIPTIONS, ROLE_LABELS, ROLES, type Role, type StaffRow } from '../types';

interface StaffList {
  staff: StaffRow[];
  me: string;
}

type Open =
  | null
  | { kind: 'create' }
  | { kind: 'edit'; row: StaffRow }
  | { kind: 'active'; row: StaffRow }
  | { kind: 'reset'; row: StaffRow }
  | { kind: 'password'; username: string; password: string; created: boolean }
  | { kind: 'sheet' };

const path = (username: string) => '/api/panel/admin/staff/' + encodeURIComponent(username);

export function StaffPage() {
  const [list, setList] = useState<StaffList | null>(null);
  const [open, setOpen] = useState<Open>(null);
  const [done, setDone] = useState<string | null>(null);
  const load = useAction();

  const reload = () =>
    load.run(async () => {
      setList(await panelApi<StaffList>('/api/panel/admin/staff'));
    });
  useEffect(() => {
    reload();
  }, []);

  const close = () => setOpen(null);
  // After a change: the next dialog (if any) at once, the confirmation once the list shows it.
  const finished = async (message: string | null, next: Open = null) => {
    setOpen(next);
    await reload();
    setDone(message);
  };

  return (
    <section aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title">Akun staf</h1>
        <Button
          onClick={() => {
            setDone(null);
            setOpen({ kind: 'create' });
          }}
        >
          Tambah akun
        </Button>
        <Button
          variant="secondary"
          disabled={!list}
          onClick={() => {
            setDone(null);
            setOpen({ kind: 'sheet' });
          }}
        >
          Lembar akun
        </Button>
      </div>
      <p class="muted">
        Akun untuk admin, guru, dan proktor. Password dibuat otomatis oleh server dan hanya ditampilkan sekali.
      </p>
      {done && <Alert kind="success">{done}</Alert>}
      {load.error && (
        <>
          <Alert kind="error">{load.error}</Alert>
          <Button variant="secondary" onClick={reload} busy={load.busy}>
            Coba lagi
          </Button>
        </>
      )}
      {!list && !load.error && <PageLoading />}
      {list && <StaffTable list={list} onAction={(o) => { setDone(null); setOpen(o); }} />}

      <Dialog open={open?.kind === 'sheet'} title="Lembar akun staf" onClose={close}>
        {open?.kind === 'sheet' && list && (
          <AccountSheetForm
            list={list}
            onCancel={close}
            onSubmit={async (usernames) => {
              await panelDownload('/api/panel/admin/staff/export', 'akun-staf.xlsx', { usernames });
              finished(`Lembar akun untuk ${usernames.length} akun diunduh. Password lama akun itu tidak berlaku lagi.`);
            }}
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'create'} title="Tambah akun staf" onClose={close}>
        {open?.kind === 'create' && (
          <StaffForm
            onCancel={close}
            onSubmit={async (input) => {
              const res = await panelApi<{ password: string }>('/api/panel/admin/staff', { body: input });
              finished(null, { kind: 'password', username: input.username.trim().toLowerCase(), password: res.password, created: true });
            }}
            submitLabel="Buat akun"
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'edit'} title="Ubah akun staf" onClose={close}>
        {open?.kind === 'edit' && (
          <StaffForm
            row={open.row}
            onCancel={close}
            onSubmit={async (input) => {
              await panelApi(path(open.row.username), { method: 'PUT', body: input });
              finished(`Akun ${open.row.username} tersimpan.`);
            }}
            submitLabel="Simpan"
          />
        )}
      </Dialog>

      <Dialog open={open?.kind === 'active'} title={open?.kind === 'active' && open.row.active ? 'Nonaktifkan akun?' : 'Aktifkan akun?'} onClose={close}>
        {open?.kind === 'active' && (
          <ConfirmBox
            onCancel={close}
            confirmLabel={open.row.active ? 'Nonaktifkan' : 'Aktifkan'}
            danger={open.row.active}
            onConfirm={async () => {
              await panelApi(path(open.row.username) + '/active', { body: { active: !open.row.active } });
              finished(`Akun ${open.row.username} ${open.row.active ? 'dinonaktifkan' : 'diaktifkan'}.`);
            }}
          >
            {open.row.active ? (
              <p>
                <strong>{open.row.name}</strong> ({open.row.username}) tidak bisa masuk lagi dan langsung keluar dari semua
                perangkat. Akun bisa diaktifkan kembali kapan saja.
              </p>
            ) : (
              <p>
                <strong>{open.row.name}</strong> ({open.row.username}) bisa masuk lagi dengan password yang lama.
              </p>
            )}
          </ConfirmBox>
        )}
      </Dialog>

      <Dialog open={open?.kind === 'reset'} title="Reset password?" onClose={close}>
        {open?.kind === 'reset' && (
          <ConfirmBox
            onCancel={close}
            confirmLabel="Reset password"
            onConfirm={async () => {
              const res = await panelApi<{ password: string }>(path(open.row.username) + '/password', { method: 'POST' });
              finished(null, { kind: 'password', username: open.row.username, password: res.password, created: false });
            }}
          >
            <p>
              Server membuat password baru untuk <strong>{open.row.name}</strong> ({open.row.username}). Password lama tidak
              berlaku lagi dan akun ini keluar dari semua perangkat.
              {list && open.row.username === list.me && ' Karena ini akunmu sendiri, kamu juga harus masuk lagi.'}
            </p>
          </ConfirmBox>
        )}
      </Dialog>

      <Dialog open={open?.kind === 'password'} title={open?.kind === 'password' && open.created ? 'Akun dibuat' : 'Password baru'} onClose={close}>
        {open?.kind === 'password' && <OneTimePassword username={open.username} password={open.password} onClose={close} />}
      </Dialog>
    </section>
  );
}

function StaffTable({ list, onAction }: { list: StaffList; onAction: (open: Open) => void }) {
  if (list.staff.length === 0) return <p>Belum ada akun staf.</p>;
  return (
    <table class="data-table staff-table">
      <thead>
        <tr>
          <th scope="col">Nama</th>
          <th scope="col">Username</th>
          <th scope="col">Peran</th>
          <th scope="col">Status</th>
          <th scope="col">
            <span class="visually-hidden">Tindakan</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {list.staff.map((row) => (
          <tr key={row.username} data-username={row.username} class={row.active ? '' : 'inactive'}>
            <td data-label="Nama">
              <strong>{row.name}</strong>
              {row.username === list.me && <span class="tag tag-me">akunmu</span>}
            </td>
            <td data-label="Username">
              <code>{row.username}</code>
            </td>
            <td data-label="Peran">{row.roles.map((r) => ROLE_LABELS[r] ?? r).join(', ')}</td>
            <td data-label="Status">
              <span class={`tag ${row.active ? 'tag-ok' : 'tag-off'}`}>{row.active ? 'Aktif' : 'Nonaktif'}</span>
            </td>
            <td class="actions">
              <Button variant="ghost" onClick={() => onAction({ kind: 'edit', row })} aria-label={`Ubah ${row.username}`}>
                Ubah
              </Button>
              <Button variant="ghost" onClick={() => onAction({ kind: 'reset', row })} aria-label={`Reset password ${row.username}`}>
                Reset password
              </Button>
              {row.username !== list.me && (
                <Button
                  variant="ghost"
                  onClick={() => onAction({ kind: 'active', row })}
                  aria-label={`${row.active ? 'Nonaktifkan' : 'Aktifkan'} ${row.username}`}
                >
                  {row.active ? 'Nonaktifkan' : 'Aktifkan'}
                </Button>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

interface StaffInput {
  username: string;
  name: string;
  roles: Role[];
}

function StaffForm({
  row,
  onSubmit,
  onCancel,
  submitLabel,
}: {
  row?: StaffRow;
  onSubmit: (input: StaffInput) => Promise<void>;
  onCancel: () => void;
  submitLabel: string;
}) {
  const [username, setUsername] = useState(row?.username ?? '');
  const [name, setName] = useState(row?.name ?? '');
  const [roles, setRoles] = useState<Role[]>(row?.roles ?? []);
  const { busy, error, run } = useAction();

  const toggle = (role: Role) =>
    setRoles((current) => (current.includes(role) ? current.filter((r) => r !== role) : ROLES.filter((r) => r === role || current.includes(r))));

  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        run(() => onSubmit({ username, name, roles }));
      }}
    >
      {row ? (
        <p>
          Username: <code>{row.username}</code> <span class="hint">(tidak bisa diubah)</span>
        </p>
      ) : (
        <TextField
          id="staff-username"
          label="Username"
          value={username}
          onValue={setUsername}
          autoCapitalize="off"
          spellcheck={false}
          autoComplete="off"
          hint="3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus. Contoh: bu.sari"
          autoFocus
        />
      )}
      <TextField id="staff-name" label="Nama lengkap" value={name} onValue={setName} autoComplete="off" autoFocus={!!row} />
      <fieldset class="choices">
        <legend>Peran</legend>
        {ROLES.map((role) => (
          <label class="choice" key={role}>
            <input type="checkbox" name="roles" value={role} checked={roles.includes(role)} onChange={() => toggle(role)} />
            <span>
              <strong>{ROLE_LABELS[role]}</strong>
              <small>{ROLE_DESCRIPTIONS[role]}</small>
            </span>
          </label>
        ))}
      </fieldset>
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel={submitLabel} />
    </form>
  );
}

// Prints the slip of the dialog alone; the class is taken off again once the print dialog closes.
function printSlip() {
  document.body.classList.add('printing-slip');
  const done = () => {
    document.body.classList.remove('printing-slip');
    window.removeEventListener('afterprint', done);
  };
  window.addEventListener('afterprint', done);
  window.print();
}

function OneTimePassword({ username, password, onClose }: { username: string; password: string; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(password);
      setCopied(true);
    } catch {
      // The clipboard needs a secure origin; on plain http the text stays selectable.
      const code = document.getElementById('one-time-password');
      if (code) window.getSelection()?.selectAllChildren(code);
    }
  };
  return (
    <div>
      <p>
        Password untuk <code>{username}</code>:
      </p>
      <output id="one-time-password" class="secret" aria-live="polite">
        {password}
      </output>
      <Alert kind="warning">
        Catat atau cetak password ini sekarang dan berikan kepada pemilik akun. Password ini tidak akan ditampilkan lagi. Pemilik akun
        bisa menggantinya sendiri lewat menu Ganti password.
      </Alert>
      <div class="print-slip" aria-hidden="true">
        <p>
          <strong>Akun panel TAVI CBT</strong>
        </p>
        <p>Alamat: {location.origin}/panel.html</p>
        <p>Username: {username}</p>
        <p>
          Password: <strong>{password}</strong>
        </p>
        <p>Ganti password ini setelah masuk lewat menu Ganti password.</p>
      </div>
      <div class="dialog-actions">
        <Button variant="secondary" onClick={printSlip}>
          Cetak
        </Button>
        {'clipboard' in navigator && (
          <Button variant="secondary" onClick={copy}>
            {copied ? 'Tersalin' : 'Salin'}
          </Button>
        )}
        <Button onClick={onClose} autoFocus>
          Sudah dicatat
        </Button>
      </div>
    </div>
  );
}

// The accounts whose passwords are reset for a printed sheet: active ones only, never one's own.
function AccountSheetForm({
  list,
  onSubmit,
  onCancel,
}: {
  list: StaffList;
  onSubmit: (usernames: string[]) => Promise<void>;
  onCancel: () => void;
}) {
  const choices = list.staff.filter((s) => s.active && s.username !== list.me);
  const [picked, setPicked] = useState<string[]>([]);
  const { busy, error, run } = useAction();
  return (
    <form
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        run(() => onSubmit(picked));
      }}
    >
      <p>
        Akun yang dipilih mendapat password baru di file Excel yang diunduh; password lamanya langsung tidak berlaku. Berikan
        tiap baris hanya kepada pemiliknya.
      </p>
      {choices.length === 0 && <p class="muted">Belum ada akun staf lain yang aktif.</p>}
      <ul class="plain-list">
        {choices.map((s) => (
          <li key={s.username}>
            <label>
              <input
                type="checkbox"
                checked={picked.includes(s.username)}
                onChange={(e) => {
                  const on = (e.currentTarget as HTMLInputElement).checked;
                  setPicked((p) => (on ? [...p, s.username] : p.filter((x) => x !== s.username)));
                }}
              />{' '}
              {s.name} ({s.username})
            </label>
          </li>
        ))}
      </ul>
      <FormEnd error={error} busy={busy} onCancel={onCancel} submitLabel={`Reset & unduh (${picked.length})`} />
    </form>
  );
}
