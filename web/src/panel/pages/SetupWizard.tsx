import { useState } from 'preact/hooks';
import { ApiError, requestJSON } from '../../shared/api';
import { CODES } from '../../shared/contract/api';
import { Alert, Button, Field, PasswordField, TextField, useAction } from '../../shared/ui';
import { navigate } from '../router';
import { noticeStore, signIn } from '../session';
import { guessZone, MODE_LABELS, ZONES, type LoginResponse, type SetupInfo } from '../types';
import { ModeChoices, UrlSuggestions } from './SchoolFields';

const STEPS = ['Sekolah', 'Jaringan', 'Akun admin', 'Periksa'];

interface Form {
  school_name: string;
  zone: string;
  mode: string;
  server_url: string;
  admin_name: string;
  admin_username: string;
  admin_password: string;
  confirm: string;
}

// A server address as the server takes it: http or https, a host, an optional port and no path;
// "192.168.1.10" alone means http.
function validServerUrl(text: string): boolean {
  let t = text.trim().replace(/\/+$/, '');
  if (t === '') return false;
  if (!t.includes('://')) t = 'http://' + t;
  try {
    const u = new URL(t);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '' && (u.pathname === '/' || u.pathname === '');
  } catch {
    return false;
  }
}

// What each step must hold before the next one opens, in the server's own words, so that a
// mistake is met at the field where it was made and not only at the last step. The server checks
// again. A username is taken as the server takes it: trimmed and lower-cased ("Admin" is admin).
interface Problem {
  field: keyof Form;
  text: string;
}

function missing(step: number, form: Form): Problem | null {
  const blank = (v: string) => v.trim() === '';
  if (step === 0) {
    const name = form.school_name.trim().replace(/\s+/g, ' ');
    if (name === '' || [...name].length > 100) return { field: 'school_name', text: 'Nama sekolah harus diisi (maks. 100 karakter).' };
  }
  if (step === 1 && blank(form.mode)) return { field: 'mode', text: 'Pilih mode dulu.' };
  if (step === 1 && blank(form.server_url)) return { field: 'server_url', text: 'Isi alamat server dulu, atau pilih salah satu saran.' };
  if (step === 1 && !validServerUrl(form.server_url)) return { field: 'server_url', text: 'Alamat server tidak valid. Contoh: http://192.168.1.10' };
  if (step === 2) {
    if (blank(form.admin_name)) return { field: 'admin_name', text: 'Isi nama admin dulu.' };
    if (blank(form.admin_username)) return { field: 'admin_username', text: 'Isi username admin dulu.' };
    if (!/^[a-z0-9._-]{3,30}$/.test(cleanUsername(form.admin_username))) {
      return { field: 'admin_username', text: 'Username 3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus.' };
    }
    if (form.admin_password === '') return { field: 'admin_password', text: 'Isi password admin dulu.' };
    if ([...form.admin_password].length < 8) return { field: 'admin_password', text: 'Password minimal 8 karakter.' };
    if (new TextEncoder().encode(form.admin_password).length > 72) return { field: 'admin_password', text: 'Password maksimal 72 karakter.' };
    if (form.admin_password !== form.confirm) return { field: 'confirm', text: 'Password dan ulangan password belum sama.' };
  }
  return null;
}

// The username as the server will store it.
function cleanUsername(typed: string): string {
  return typed.trim().toLowerCase();
}

export function SetupWizard({ info, onDone }: { info: SetupInfo; onDone: () => void }) {
  const suggested = info.suggested_urls ?? [];
  const modes = info.modes?.length ? info.modes : ['lan', 'online', 'hibrida'];
  const [step, setStep] = useState(0);
  const [form, setForm] = useState<Form>({
    school_name: '',
    zone: guessZone(),
    mode: modes[0],
    server_url: suggested[0] ?? '',
    admin_name: '',
    admin_username: '',
    admin_password: '',
    confirm: '',
  });
  const [stepError, setStepError] = useState<Problem | null>(null);
  const { busy, error, run } = useAction();
  const set = (key: keyof Form) => (value: string) => setForm((f) => ({ ...f, [key]: value }));

  const goTo = (next: number) => {
    setStepError(null);
    setStep(next);
    // Put the keyboard at the top of the new step.
    requestAnimationFrame(() => document.getElementById('wizard-step')?.focus());
  };

  const onNext = (e: Event) => {
    e.preventDefault();
    const problem = missing(step, form);
    if (problem) {
      setStepError(problem);
      document.getElementById(problem.field)?.focus();
      return;
    }
    goTo(step + 1);
  };

  const onFinish = (e: Event) => {
    e.preventDefault();
    run(async () => {
      const res = await requestJSON<LoginResponse>('/api/setup', {
        body: {
          school_name: form.school_name,
          mode: form.mode,
          server_url: form.server_url,
          zone: form.zone,
          admin_username: form.admin_username,
          admin_name: form.admin_name,
          admin_password: form.admin_password,
        },
      }).catch((err) => {
        // Someone finished the setup first (another browser): log in with that account instead.
        if (err instanceof ApiError && err.code === CODES.setupDone) {
          noticeStore.set({ kind: 'info', text: err.message });
          onDone();
          navigate('/panel/login', { replace: true });
        }
        throw err;
      });
      signIn(res.token, res.staff);
      noticeStore.set({ kind: 'success', text: `Setup selesai. Selamat datang, ${res.staff.name}!` });
      onDone();
      navigate('/panel', { replace: true });
    });
  };

  // The mistake of this step, right under the field it is about.
  const at = (field: keyof Form) =>
    stepError?.field === field ? (
      <p class="field-error" role="alert">
        {stepError.text}
      </p>
    ) : null;

  const zoneLabel = ZONES.find((z) => z.value === form.zone)?.label ?? form.zone;

  return (
    <div class="auth-page">
      <div class="auth-card card wizard">
        <p class="eyebrow">TAVI CBT · Pengaturan awal</p>
        <h1>Selamat datang!</h1>
        <p class="muted">
          Server ujian ini belum pernah diatur. Isi empat langkah singkat ini; setelah selesai kamu langsung masuk
          sebagai admin.
        </p>

        <ol class="stepper" aria-label="Langkah pengaturan">
          {STEPS.map((label, i) => (
            <li key={label} class={i === step ? 'current' : i < step ? 'done' : ''} aria-current={i === step ? 'step' : undefined}>
              <span class="step-no">{i + 1}</span>
              <span class="step-label">{label}</span>
            </li>
          ))}
        </ol>

        <form
          id="wizard-step"
          tabIndex={-1}
          aria-label={`Langkah ${step + 1}: ${STEPS[step]}`}
          onSubmit={step < 3 ? onNext : onFinish}
          noValidate
        >
          {step === 0 && (
            <>
              <h2>Data sekolah</h2>
              <TextField
                id="school_name"
                label="Nama sekolah"
                value={form.school_name}
                onValue={set('school_name')}
                hint="Tampil di kartu login siswa dan laporan. Maksimal 100 karakter."
                autoComplete="organization"
              />
              {at('school_name')}
              <Field id="zone" label="Zona waktu sekolah" hint="Dipakai untuk jadwal ujian, nama file, dan laporan.">
                <select id="zone" value={form.zone} onChange={(e) => set('zone')((e.currentTarget as HTMLSelectElement).value)}>
                  {ZONES.map((z) => (
                    <option key={z.value} value={z.value}>
                      {z.label}
                    </option>
                  ))}
                </select>
              </Field>
            </>
          )}

          {step === 1 && (
            <>
              <h2>Jaringan</h2>
              <ModeChoices modes={modes} value={form.mode} onValue={set('mode')} />
              {at('mode')}
              <TextField
                id="server_url"
                label="Alamat server untuk siswa"
                value={form.server_url}
                onValue={set('server_url')}
                inputMode="url"
                autoCapitalize="off"
                spellcheck={false}
                hint="Alamat yang diketik siswa di browser, misalnya http://192.168.1.10."
              />
              {at('server_url')}
              <UrlSuggestions urls={suggested} current={form.server_url} onPick={set('server_url')} reach={info.reach} />
            </>
          )}

          {step === 2 && (
            <>
              <h2>Akun admin pertama</h2>
              <TextField id="admin_name" label="Nama lengkap" value={form.admin_name} onValue={set('admin_name')} autoComplete="name" />
              {at('admin_name')}
              <TextField
                id="admin_username"
                label="Username"
                value={form.admin_username}
                onValue={set('admin_username')}
                autoComplete="username"
                autoCapitalize="off"
                spellcheck={false}
                hint="3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus. Huruf besar dibuat kecil. Contoh: admin"
              />
              {at('admin_username')}
              <PasswordField
                id="admin_password"
                label="Password"
                value={form.admin_password}
                onValue={set('admin_password')}
                autoComplete="new-password"
                hint="Minimal 8 karakter. Simpan baik-baik: hanya kamu yang tahu password ini."
              />
              {at('admin_password')}
              <PasswordField id="confirm" label="Ulangi password" value={form.confirm} onValue={set('confirm')} autoComplete="new-password" />
              {at('confirm')}
            </>
          )}

          {step === 3 && (
            <>
              <h2>Periksa lagi</h2>
              <dl class="summary">
                <dt>Nama sekolah</dt>
                <dd>{form.school_name.trim()}</dd>
                <dt>Zona waktu</dt>
                <dd>{zoneLabel}</dd>
                <dt>Mode</dt>
                <dd>{MODE_LABELS[form.mode]?.title ?? form.mode}</dd>
                <dt>Alamat server</dt>
                <dd class="break">{form.server_url.trim()}</dd>
                <dt>Admin</dt>
                <dd>
                  {form.admin_name.trim()} ({cleanUsername(form.admin_username)})
                </dd>
              </dl>
              <p class="muted">Semua ini bisa diubah lagi nanti di menu Pengaturan, kecuali username admin.</p>
            </>
          )}

          {error && <Alert kind="error">{error}</Alert>}

          <div class="wizard-actions">
            {step > 0 && (
              <Button variant="secondary" onClick={() => goTo(step - 1)} disabled={busy}>
                Kembali
              </Button>
            )}
            {step < 3 ? (
              <Button type="submit">Lanjut</Button>
            ) : (
              <Button type="submit" busy={busy}>
                {busy ? 'Menyimpan…' : 'Selesai dan masuk'}
              </Button>
            )}
          </div>
        </form>
      </div>
    </div>
  );
}
