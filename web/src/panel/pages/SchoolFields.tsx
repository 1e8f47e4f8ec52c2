import { MODE_LABELS } from '../types';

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

// The computer's own addresses, offered so nobody has to find the IP address by hand.
export function UrlSuggestions({ urls, current, onPick }: { urls: string[]; current: string; onPick: (url: string) => void }) {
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
