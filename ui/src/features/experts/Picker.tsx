// The expert editor's checkbox lists: the entries offered, plus chosen ids nothing offers any more
// (shown so they can be taken out). One form for the expert's own skills and servers and for a
// team's roles.
import { toggled, type ExpertCatalogItem } from './experts';

interface PickerEntry {
  item: ExpertCatalogItem;
  missing: boolean;
}

/** The picker's entries: the catalogue's, then chosen ids the catalogue no longer offers (so they can be taken out). */
function pickerEntries(offered: readonly ExpertCatalogItem[], chosen: readonly string[]): PickerEntry[] {
  const known = new Set(offered.map((i) => i.id));
  return [
    ...offered.map((item) => ({ item, missing: false })),
    ...chosen.filter((id) => !known.has(id)).map((id) => ({ item: { id, name: id, description: '' }, missing: true })),
  ];
}

export interface PickerProps {
  testId: string;
  title: string;
  offered: readonly ExpertCatalogItem[];
  chosen: readonly string[];
  /** The list with one id put in or taken out, in the order picked. */
  onChange: (next: string[]) => void;
  disabled: boolean;
  empty: string;
  /** A line under the title (what the choice means). */
  hint?: string;
  /** Chosen ids that are not offered here yet are not gone either: they are neither shown nor flagged. */
  pending?: (id: string) => boolean;
}

export function Picker({ testId, title, offered, chosen, onChange, disabled, empty, hint, pending }: PickerProps) {
  const entries = pickerEntries(offered, pending ? chosen.filter((id) => !pending(id)) : chosen);
  return (
    <fieldset className="expert-picker" data-testid={testId}>
      <legend>
        {title}
        {chosen.length > 0 && <span className="expert-count">已选 {chosen.length} 个</span>}
      </legend>
      {hint !== undefined && <p className="expert-pick-desc expert-pick-hint">{hint}</p>}
      {entries.length === 0 && <p className="empty-note">{empty}</p>}
      {entries.map(({ item, missing }) => (
        <label key={item.id} className="expert-pick" data-testid="expert-pick" data-id={item.id} data-checked={chosen.includes(item.id)}>
          <input type="checkbox" checked={chosen.includes(item.id)} disabled={disabled} onChange={() => onChange(toggled(chosen, item.id))} />
          <span className="expert-pick-name">{item.name}</span>
          {missing ? <span className="expert-pick-missing">已不可用，请移除</span> : item.description !== '' && <span className="expert-pick-desc">{item.description}</span>}
        </label>
      ))}
    </fieldset>
  );
}
