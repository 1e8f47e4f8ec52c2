import { Alert } from '../../shared/ui';
import { MODE_LABELS, type Reach } from '../types';

// Fields shared by the setup wizard and the settings page.

export function ModeChoices({ modes, value, onValue }: { modes: string[]; value: string; onValue: (v: string) => void }) {
  return (
    <fieldset class="choices">
      <legend>Mode ujian</legend>
      {modes.map((mode) => (
        <label class="choice" key={mode}>
          <input type="radio" name="mode" value={mode} checked={value === mode} onChange={() => onValue(mode)} />
          <span>
            <strong>{MODE_LABELS[mode]?.title ?? mode}</strong>
            {MODE_LABELS[mode] && <small>{MODE_LABELS[mode].detail}</small>}
          </span>
        </label>
      ))}
    </fieldset>
  );
}

// Said wherever an address for students is chosen, and on the administrator's home: a server
// that no other device can open fails a whole class on the morning of the exam.
export function ReachWarning({ reach }: { reach: Reach | undefined }) {
  if (reach === 'loopback') {
    return (
      <Alert kind="warning">
        <strong>HP dan laptop siswa belum bisa membuka server ini.</strong> Server hanya mendengarkan di komputer ini sendiri
        (alamat 127.0.0.1 atau localhost). Jalankan ulang server tanpa pilihan <code>-addr</code>, atau dengan{' '}
        <code>-addr :80</code>, agar terbuka untuk jaringan sekolah.
      </Alert>
    );
  }
  if (reach === 'no_network') {
    return (
      <Alert kind="warning">
        <strong>HP dan laptop siswa belum bisa membuka server ini.</strong> Komputer server belum tersambung ke jaringan
        (tidak ada alamat kabel atau WiFi). Sambungkan ke jaringan sekolah, lalu muat ulang halaman ini.
      </Alert>
    );
  }
  return null;
}

// The computer's own addresses, offered so nobody has to find the IP address by hand.
export function UrlSuggestions({
  urls,
  current,
  onPick,
  reach,
}: {
  urls: string[];
  current: string;
  onPick: (url: string) => void;
  reach?: Reach;
}) {
  if (reach === 'loopback' || reach === 'no_network') return <ReachWarning reach={reach} />;
  if (urls.length === 0) {
    return (
      <p class="hint suggestions">
        Server tidak menemukan alamat jaringan komputer ini. Periksa kabel atau WiFi komputer server, lalu isi alamatnya
        sendiri.
      </p>
    );
  }
  return (
    <div class="suggestions">
      <p class="hint">Alamat komputer server ini (pilih salah satu):</p>
      <div class="btn-row">
        {urls.map((url) => (
          <button
            type="button"
            key={url}
            class={`chip${current.trim() === url ? ' chip-selected' : ''}`}
            aria-pressed={current.trim() === url}
            onClick={() => onPick(url)}
          >
            {url}
          </button>
        ))}
      </div>
    </div>
  );
}
