import { useEffect, useState } from 'preact/hooks';
import { messageOf } from '../../shared/api';
import { Alert, Button, Field, PageLoading, TextField, useAction } from '../../shared/ui';
import { panelApi, panelBlob } from '../api';
import { ZONES, type BuildInfo, type Reach, type ServerSettings } from '../types';
import { ModeChoices, UrlSuggestions } from './SchoolFields';

interface SettingsResponse {
  settings: ServerSettings;
  suggested_urls: string[];
  reach?: Reach;
  modes: string[];
  build?: BuildInfo;
}

export function Settings() {
  const [data, setData] = useState<SettingsResponse | null>(null);
  const [form, setForm] = useState<ServerSettings | null>(null);
  const [saved, setSaved] = useState(false);
  const load = useAction();
  const save = useAction();

  const fetchSettings = () =>
    load.run(async () => {
      const res = await panelApi<SettingsResponse>('/api/panel/admin/settings');
      setData(res);
      setForm(res.settings);
    });
  useEffect(() => {
    fetchSettings();
  }, []);

  if (!data || !form) {
    return (
      <section aria-labelledby="page-title">
        <h1 id="page-title">Pengaturan</h1>
        {load.error ? (
          <>
            <Alert kind="error">{load.error}</Alert>
            <Button onClick={fetchSettings} busy={load.busy}>
              Coba lagi
            </Button>
          </>
        ) : (
          <PageLoading />
        )}
      </section>
    );
  }

  const set = (key: keyof ServerSettings) => (value: string) => {
    setSaved(false);
    setForm({ ...form, [key]: value });
  };

  const onSubmit = (e: Event) => {
    e.preventDefault();
    setSaved(false);
    save.run(async () => {
      const res = await panelApi<{ settings: ServerSettings }>('/api/panel/admin/settings', { method: 'PUT', body: form });
      setData({ ...data, settings: res.settings });
      setForm(res.settings);
      setSaved(true);
    });
  };

  const build = data.build;
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Pengaturan</h1>
      <div class="settings-grid">
        <form class="card" onSubmit={onSubmit} noValidate aria-label="Pengaturan sekolah">
          <h2>Sekolah dan jaringan</h2>
          <TextField id="school_name" label="Nama sekolah" value={form.school_name} onValue={set('school_name')} autoComplete="organization" />
          <Field id="zone" label="Zona waktu sekolah">
            <select id="zone" value={form.zone} onChange={(e) => set('zone')((e.currentTarget as HTMLSelectElement).value)}>
              {!ZONES.some((z) => z.value === form.zone) && <option value={form.zone}>{form.zone || '(bawaan server)'}</option>}
              {ZONES.map((z) => (
                <option key={z.value} value={z.value}>
                  {z.label}
                </option>
              ))}
            </select>
          </Field>
          <ModeChoices modes={data.modes} value={form.mode} onValue={set('mode')} />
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
          <UrlSuggestions urls={data.suggested_urls} current={form.server_url} onPick={set('server_url')} reach={data.reach} />
          {save.error && <Alert kind="error">{save.error}</Alert>}
          {saved && <Alert kind="success">Pengaturan tersimpan.</Alert>}
          <Button type="submit" busy={save.busy}>
            {save.busy ? 'Menyimpan…' : 'Simpan pengaturan'}
          </Button>
        </form>

        <div class="side-stack">
          <StudentAddressCard url={data.settings.server_url} />
          {build && (
            <div class="card build-info">
              <h2>Tentang server</h2>
              <dl class="summary">
                <dt>Versi</dt>
                <dd>{build.version || '-'}</dd>
                {build.commit && (
                  <>
                    <dt>Revisi</dt>
                    <dd>{build.commit}</dd>
                  </>
                )}
                {build.date && (
                  <>
                    <dt>Dibuat</dt>
                    <dd>{build.date}</dd>
                  </>
                )}
                {build.platform && (
                  <>
                    <dt>Platform</dt>
                    <dd>{build.platform}</dd>
                  </>
                )}
              </dl>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}

// The saved student address as text and as a QR code to show on a projector or print on a card.
function StudentAddressCard({ url }: { url: string }) {
  const [image, setImage] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setImage(null);
    setError(null);
    if (!url) return;
    let objectUrl: string | null = null;
    let cancelled = false;
    setLoading(true);
    panelBlob('/api/panel/qr.png?text=' + encodeURIComponent(url))
      .then((blob) => {
        if (cancelled) return;
        objectUrl = URL.createObjectURL(blob);
        setImage(objectUrl);
      })
      .catch((err) => !cancelled && setError(messageOf(err)))
      .finally(() => !cancelled && setLoading(false));
    return () => {
      cancelled = true;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [url]);

  return (
    <div class="card qr-card">
      <h2>Alamat untuk siswa</h2>
      {url ? (
        <>
          <p class="address">{url}</p>
          {image && <img class="qr" src={image} width={256} height={256} alt={`Kode QR untuk ${url}`} />}
          {loading && <PageLoading label="Membuat kode QR…" />}
          {error && <Alert kind="error">{error}</Alert>}
          <p class="hint">Siswa bisa memindai kode ini dengan kamera HP untuk membuka halaman ujian.</p>
          {image && (
            <a class="btn btn-secondary" href={image} download="alamat-ujian.png">
              Unduh gambar QR
            </a>
          )}
        </>
      ) : (
        <p class="muted">Belum ada alamat server. Isi dan simpan alamatnya dulu.</p>
      )}
    </div>
  );
}
