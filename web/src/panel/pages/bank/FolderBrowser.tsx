import type { ComponentChildren } from 'preact';
import { Field } from '../../../shared/ui';
import { subFolders, trail, childPlace, type Place } from './folders';
import { TYPE_LABELS, type BankItem } from './types';

// The bank's folder drill-down and search, shared by the bank page and the package editor's
// question picker. The search covers the whole bank; the folders show one level at a time, which
// reads the same on a phone as on a desktop.
export function FolderBrowser({
  id,
  items,
  place,
  onPlace,
}: {
  id: string;
  items: BankItem[];
  place: Place;
  onPlace: (place: Place) => void;
}) {
  const searching = place.search.trim() !== '';
  const steps = trail(place);
  const folders = searching ? [] : subFolders(items, place);
  return (
    <div class="folder-browser">
      <Field id={id + '-search'} label="Cari soal">
        <input
          id={id + '-search'}
          type="search"
          value={place.search}
          placeholder="Kata, mapel, atau #nomor"
          autocomplete="off"
          onInput={(e) => onPlace({ ...place, search: (e.currentTarget as HTMLInputElement).value })}
        />
      </Field>
      {searching ? (
        <p class="muted search-note">
          Hasil pencarian di seluruh bank soal.{' '}
          <button type="button" class="linkish" onClick={() => onPlace({ ...place, search: '' })}>
            Hapus pencarian
          </button>
        </p>
      ) : (
        <>
          <nav aria-label="Folder" class="crumbs">
            <ol>
              {steps.map((s, i) => (
                <li key={i}>
                  {i === steps.length - 1 ? (
                    <span aria-current="location">{s.name}</span>
                  ) : (
                    <button type="button" class="linkish" onClick={() => onPlace({ ...s.place, search: '' })}>
                      {s.name}
                    </button>
                  )}
                </li>
              ))}
            </ol>
          </nav>
          {folders.length > 0 && (
            <ul class="folders" aria-label="Subfolder">
              {folders.map((f) => (
                <li key={f.value}>
                  <button type="button" class="folder" onClick={() => onPlace(childPlace(place, f.value))}>
                    <span class="folder-icon" aria-hidden="true" />
                    <span class="folder-name">{f.name}</span>
                    <span class="folder-count">{f.count} soal</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

// The small facts under a question's snippet. Package items know no creator or use count.
export function QuestionFacts({
  item,
  me,
  folder,
  readOnly,
}: {
  item: Pick<BankItem, 'type' | 'has_image'> & Partial<Pick<BankItem, 'created_by' | 'used_in'>>;
  me?: string;
  folder?: string;
  readOnly?: boolean;
}) {
  return (
    <span class="q-facts">
      <span class="tag tag-type">{TYPE_LABELS[item.type]}</span>
      {item.has_image && <span class="tag tag-off">Bergambar</span>}
      {folder && <span class="q-folder">{folder}</span>}
      {item.created_by !== undefined && (
        <span>
          oleh {item.created_by}
          {me !== undefined && item.created_by === me && <span class="tag tag-me">saya</span>}
        </span>
      )}
      {!!item.used_in && <span>dipakai di {item.used_in} ujian</span>}
      {readOnly && <span class="tag tag-off">hanya baca</span>}
    </span>
  );
}

// A text input with suggestions from a datalist.
export function SuggestField({
  id,
  label,
  value,
  onValue,
  suggestions,
  hint,
  disabled,
  autoFocus,
}: {
  id: string;
  label: string;
  value: string;
  onValue: (v: string) => void;
  suggestions: string[];
  hint?: ComponentChildren;
  disabled?: boolean;
  autoFocus?: boolean;
}) {
  return (
    <Field id={id} label={label} hint={hint}>
      <input
        id={id}
        name={id}
        type="text"
        value={value}
        list={id + '-list'}
        autocomplete="off"
        disabled={disabled}
        autoFocus={autoFocus}
        aria-describedby={hint ? id + '-hint' : undefined}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
      />
      <datalist id={id + '-list'}>
        {suggestions.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
    </Field>
  );
}
