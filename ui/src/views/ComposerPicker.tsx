// The composer's pickers: "@" at the start of a word lists project files by name, "/" lists the
// skills. The list follows what is typed after the sign; arrows move, Enter or Tab picks, Esc
// closes. The word typed for the picker leaves the text when something is picked: a file or a
// skill becomes an attachment chip, sent as its line or its "/name" word.
import type { KeyboardEvent } from 'react';
import type { PickerSkill } from '../store/skillPicker';

export type PickerKind = 'file' | 'skill';

/** The word of the text that opened a picker: [start, end) with its sign, and what follows the sign up to the caret. */
export interface PickerTrigger {
  kind: PickerKind;
  start: number;
  end: number;
  query: string;
}

const SPACE = /\s/;
/** What a skill name can hold; a "/" word with anything else is a path, not a skill. */
const SKILL_QUERY = /^[A-Za-z0-9_-]*$/;

export function pickerTrigger(text: string, caret: number): PickerTrigger | null {
  let start = caret;
  while (start > 0 && !SPACE.test(text[start - 1])) start--;
  if (start === caret) return null;
  const sign = text[start];
  if (sign !== '@' && sign !== '/') return null;
  let end = caret;
  while (end < text.length && !SPACE.test(text[end])) end++;
  const query = text.slice(start + 1, caret);
  if (sign === '/' && !SKILL_QUERY.test(query)) return null;
  return { kind: sign === '@' ? 'file' : 'skill', start, end, query };
}

/** The text without the picker's word (and one blank after it, where it stood alone), and where the caret goes. */
export function withoutTrigger(text: string, t: PickerTrigger): { text: string; caret: number } {
  const before = text.slice(0, t.start);
  let after = text.slice(t.end);
  if ((before === '' || SPACE.test(before[before.length - 1])) && after.startsWith(' ')) after = after.slice(1);
  return { text: before + after, caret: t.start };
}

export type PickerAction = 'next' | 'previous' | 'pick' | 'close';

type PickerKeyEvent = Pick<KeyboardEvent, 'key' | 'shiftKey' | 'altKey' | 'ctrlKey' | 'metaKey'> & {
  nativeEvent?: { isComposing?: boolean; keyCode?: number };
};

/** What a key does while a picker is open; nothing while an input method composes. */
export function pickerKey(e: PickerKeyEvent): PickerAction | null {
  const n = e.nativeEvent;
  if (n?.isComposing === true || n?.keyCode === 229) return null;
  if (e.altKey || e.ctrlKey || e.metaKey) return null;
  switch (e.key) {
    case 'ArrowDown':
      return 'next';
    case 'ArrowUp':
      return 'previous';
    case 'Enter':
      return e.shiftKey ? null : 'pick';
    case 'Tab':
      return e.shiftKey ? null : 'pick';
    case 'Escape':
      return 'close';
    default:
      return null;
  }
}

export type PickerItem =
  | { kind: 'file'; path: string; rawPath?: string; name: string }
  | { kind: 'skill'; skill: PickerSkill }
  | { kind: 'more' };

export function itemKey(item: PickerItem): string {
  return item.kind === 'file' ? `f:${item.path}` : item.kind === 'skill' ? `s:${item.skill.name}` : 'more';
}

export interface ComposerPickerProps {
  kind: PickerKind;
  items: PickerItem[];
  active: number;
  loading: boolean;
  error: string | null;
  /** Shown when nothing is listed and nothing is on its way. */
  empty: string;
  onPick: (index: number) => void;
  onHover: (index: number) => void;
}

const SOURCE_TEXT: Record<PickerSkill['source'], string> = { project: '项目 Skill', installed: '已安装' };

export function ComposerPicker({ kind, items, active, loading, error, empty, onPick, onHover }: ComposerPickerProps) {
  const title = kind === 'file' ? '项目文件' : 'Skill';
  return (
    <div className="composer-picker" data-testid="composer-picker" data-kind={kind} data-loading={loading}>
      <div className="composer-picker-head">
        <span>{title}</span>
        <span className="composer-picker-hint">↑↓ 选择 · Enter/Tab 添加 · Esc 关闭</span>
      </div>
      {error !== null ? (
        <p className="composer-picker-note" role="alert" data-testid="composer-picker-error">
          {error}
        </p>
      ) : items.length === 0 ? (
        <p className="composer-picker-note" data-testid="composer-picker-empty">
          {loading ? '正在查找…' : empty}
        </p>
      ) : (
        <ul role="listbox" aria-label={title}>
          {items.map((item, i) => (
            <li
              key={itemKey(item)}
              role="option"
              aria-selected={i === active}
              className="composer-picker-item"
              data-testid="picker-item"
              data-kind={item.kind}
              data-path={item.kind === 'file' ? item.path : undefined}
              data-skill={item.kind === 'skill' ? item.skill.name : undefined}
              // The input keeps the focus, so typing goes on after a click.
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => onHover(i)}
              onClick={() => onPick(i)}
            >
              {item.kind === 'file' ? (
                <>
                  <span className="picker-name">{item.name}</span>
                  <span className="picker-detail">{item.path}</span>
                </>
              ) : item.kind === 'skill' ? (
                <>
                  <span className="picker-name">/{item.skill.name}</span>
                  <span className="picker-detail">{item.skill.description}</span>
                  <span className="chip picker-source">{SOURCE_TEXT[item.skill.source]}</span>
                </>
              ) : (
                <span className="picker-more">{loading ? '正在加载…' : '显示更多'}</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
