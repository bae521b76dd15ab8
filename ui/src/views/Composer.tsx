// The input box: Enter sends, Shift+Enter breaks the line, Enter while an input method is
// composing never sends, Esc stops a running turn, Ctrl+Enter sends the text into the running
// turn where that turn can take it (steering). While a picker is open ("@" or "/" at the
// start of a word) the arrows, Enter, Tab and Esc belong to the picker instead.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { ComposerFiles, useComposerDrop } from './files/ComposerFiles';
import { ComposerPicker, pickerKey, pickerTrigger, withoutTrigger, type PickerItem } from './ComposerPicker';
import { attachmentsFor, useComposerFilesStore, withAttachments } from '../store/composerFiles';
import { useDraftsStore } from '../store/drafts';
import { hasMore, useFilePickerStore } from '../store/filePicker';
import { matchingSkills, pickerScope, useSkillPickerStore } from '../store/skillPicker';

export interface ComposerProps {
  busy: boolean;
  stopping: boolean;
  disabled?: boolean;
  /** Resolves true when the text was taken (stored or queued); false leaves it in the box. */
  onSubmit: (text: string) => Promise<boolean>;
  onStop: () => void;
  /** A stop can act now (a turn runs or a send is on its way); 停止 and Esc only then. */
  stoppable?: boolean;
  notice?: string;
  /** Inputs go to the session's queue (a turn runs, or the queue holds or pauses input). */
  queueing?: boolean;
  /** The session's project: files attached or dropped here belong to it. */
  projectPath?: string;
  /** The running turn takes input now: 引导 and Ctrl+Enter send the text into it. */
  steerable?: boolean;
  /** Resolves true when the turn holds the text; false leaves it in the box. */
  onSteer?: (text: string) => Promise<boolean>;
  /** Where the unsent text and attachments are kept (`draftKey` of the drafts store). */
  draftKey?: string;
  /** The skills of the expert the session is bound to: the "/" list offers only these. */
  expertSkillIds?: readonly string[] | null;
}

/** Whether a key press should send: plain Enter, not while an input method composes. */
export function isSendKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'altKey' | 'ctrlKey' | 'metaKey'> & { nativeEvent?: { isComposing?: boolean; keyCode?: number } }): boolean {
  if (e.key !== 'Enter' || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return false;
  const n = e.nativeEvent;
  return !(n?.isComposing === true || n?.keyCode === 229);
}

/** Whether a key press sends into the running turn: Ctrl+Enter, not while an input method composes. */
export function isSteerKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'altKey' | 'ctrlKey' | 'metaKey'> & { nativeEvent?: { isComposing?: boolean; keyCode?: number } }): boolean {
  return isSendKey({ ...e, ctrlKey: false }) && e.ctrlKey;
}

export const HOLD_NOTICE = '上一条输入仍在提交，完成后随即发出';

export function Composer({ busy, stopping, disabled = false, onSubmit, onStop, stoppable = busy, notice, queueing = busy, projectPath, steerable = false, onSteer, draftKey = 'composer', expertSkillIds = null }: ComposerProps) {
  const [text, setText] = useDraft(draftKey, projectPath);
  const ref = useRef<HTMLTextAreaElement>(null);
  const { held, submit } = useHeldSubmit({ text, setText, onSubmit, onSteer, disabled, projectPath, draftKey }, ref);
  const drop = useComposerDrop(projectPath);
  const picker = useComposerPickers(text, projectPath, disabled, expertSkillIds);
  // Where the caret goes once the text without the picker's word is rendered.
  const caretAfter = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || caretAfter.current === null) return;
    el.setSelectionRange(caretAfter.current, caretAfter.current);
    picker.setCaret(caretAfter.current);
    caretAfter.current = null;
  });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 12 * 22 + 16)}px`;
  }, [text]);
  const pick = (index: number) => {
    const item = picker.items[index];
    const t = picker.trigger;
    if (!item || !t || projectPath === undefined) return;
    if (item.kind === 'more') {
      useFilePickerStore.getState().more();
      return;
    }
    const next = withoutTrigger(text, t);
    caretAfter.current = next.caret;
    setText(next.text);
    const files = useComposerFilesStore.getState();
    if (item.kind === 'file') void files.addReference(projectPath, item.path, item.rawPath);
    else files.addSkill(projectPath, item.skill.name);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (picker.trigger && pickerKeyDown(e, picker, pick)) return;
    if (e.key === 'Escape' && stoppable) {
      e.preventDefault();
      onStop();
      return;
    }
    if (isSteerKey(e) && steerable) {
      e.preventDefault();
      void submit(true);
      return;
    }
    if (isSendKey(e)) {
      e.preventDefault();
      void submit();
    }
  };
  return (
    <div className="composer" data-testid="composer" data-busy={busy} {...drop}>
      <ComposerFiles projectPath={projectPath} />
      {(notice || held) && (
        <p className="composer-notice" role="alert" data-testid="composer-notice">
          {notice ?? HOLD_NOTICE}
        </p>
      )}
      <ComposerTextBox
        boxRef={ref} text={text} setText={setText} picker={picker} pick={pick} onKeyDown={onKeyDown}
        steering={steerable && onSteer !== undefined} disabled={disabled}
      />
      <ComposerActions
        stoppable={stoppable}
        stopping={stopping}
        onStop={onStop}
        steerable={steerable && onSteer !== undefined}
        sendable={!(disabled || held || text.trim() === '')}
        queueing={queueing}
        submit={(steer) => void submit(steer)}
      />
    </div>
  );
}


interface Submitting {
  text: string;
  setText: (text: string) => void;
  onSubmit: (text: string) => Promise<boolean>;
  onSteer?: (text: string) => Promise<boolean>;
  disabled: boolean;
  projectPath?: string;
  draftKey: string;
}


/** The text box with the picker over it, which follows the caret while "@" or "/" opens it. */
function ComposerTextBox(props: {
  boxRef: RefObject<HTMLTextAreaElement>;
  text: string;
  setText: (text: string) => void;
  picker: ComposerPickers;
  pick: (index: number) => void;
  onKeyDown: (e: KeyboardEvent<HTMLTextAreaElement>) => void;
  /** The running turn takes input: the hint names Ctrl+Enter. */
  steering: boolean;
  disabled: boolean;
}) {
  const { boxRef, text, setText, picker, pick, onKeyDown, steering, disabled } = props;
  return (
    <div className="composer-input">
      {picker.trigger && (
        <ComposerPicker
          kind={picker.trigger.kind}
          items={picker.items}
          active={picker.active}
          loading={picker.loading}
          error={picker.error}
          empty={picker.trigger.kind === 'file' ? '没有匹配的文件' : '当前项目没有可用的 Skill'}
          onPick={pick}
          onHover={picker.setActive}
        />
      )}
      <textarea
        ref={boxRef}
        data-testid="composer-input"
        rows={3}
        placeholder={
          steering
            ? '输入消息，Ctrl+Enter 引导当前回合，Enter 加入队列；@ 添加项目文件，/ 使用 Skill'
            : '输入消息，Enter 发送，Shift+Enter 换行；@ 添加项目文件，/ 使用 Skill'
        }
        value={text}
        disabled={disabled}
        onChange={(e) => {
          setText(e.target.value);
          picker.setCaret(e.target.selectionStart ?? e.target.value.length);
        }}
        onSelect={(e) => picker.setCaret(e.currentTarget.selectionStart ?? 0)}
        onFocus={() => picker.setFocused(true)}
        onBlur={() => picker.setFocused(false)}
        onCompositionStart={() => picker.setComposing(true)}
        onCompositionEnd={() => picker.setComposing(false)}
        onKeyDown={onKeyDown}
        aria-autocomplete="list"
        aria-expanded={picker.trigger !== null}
      />
    </div>
  );
}

/**
 * Sends the box's text with its attachments (into the running turn when `steer`). Enter while
 * the previous input is still being taken holds the text in the box: it goes out as soon as
 * that one is answered, so the order is kept and nothing is dropped unseen.
 */
function useHeldSubmit(props: Submitting, ref: RefObject<HTMLTextAreaElement>) {
  const { setText } = props;
  const [held, setHeld] = useState(false);
  const live = useRef({ ...props, held, submitting: false });
  Object.assign(live.current, props);
  const hold = (on: boolean) => {
    live.current.held = on;
    setHeld(on);
  };
  // Reads the box and the callbacks through `live`: a held send runs after renders it did not see.
  const submit = async (steer = false): Promise<void> => {
    const now = live.current;
    if (now.text.trim() === '' || now.disabled) return;
    const take = steer ? now.onSteer : now.onSubmit;
    if (!take) return;
    if (now.submitting) {
      // Only a plain send waits its turn; steering is for the turn that runs now.
      if (!steer) hold(true);
      return;
    }
    const sent = now.text;
    // The draft the text came from: a failed send puts it back there, whichever session shows now.
    const from = now.draftKey;
    now.submitting = true;
    setText('');
    now.text = '';
    let taken = false;
    try {
      const attached = attachmentsFor(now.projectPath);
      taken = await take(withAttachments(attached, sent));
      const drafts = useDraftsStore.getState();
      if (!taken) {
        if ((drafts.drafts[from]?.text ?? '') === '') drafts.setText(from, sent);
      } else if (attached.length > 0) {
        drafts.setAttachments(from, []);
        if (live.current.draftKey === from) useComposerFilesStore.getState().clear();
      }
    } finally {
      now.submitting = false;
      ref.current?.focus();
    }
    if (!now.held) return;
    hold(false);
    // After a refused earlier input the later one stays in the box for the user: sent now, it
    // would overtake the one that failed.
    if (taken) await submit();
  };
  return { held, submit };
}

/**
 * A key press while a picker is open: the arrows, Enter, Tab and Esc belong to the picker.
 * True when the picker took it.
 */
function pickerKeyDown(e: KeyboardEvent<HTMLTextAreaElement>, picker: ComposerPickers, pick: (index: number) => void): boolean {
  const action = pickerKey(e);
  const n = picker.items.length;
  if (action === 'close') {
    e.preventDefault();
    picker.dismiss();
    return true;
  }
  if ((action === 'next' || action === 'previous') && n > 0) {
    e.preventDefault();
    picker.setActive((picker.active + (action === 'next' ? 1 : n - 1)) % n);
    return true;
  }
  if (action === 'pick' && n > 0) {
    e.preventDefault();
    pick(picker.active);
    return true;
  }
  // Enter while the list is still on its way waits for it rather than sending the word.
  if (action === 'pick' && e.key === 'Enter' && picker.loading) {
    e.preventDefault();
    return true;
  }
  // An input method's Esc cancels its composition; it never stops the turn while a list is open.
  if (e.key === 'Escape') return true;
  return false;
}

/** 停止 while a stop can act, 引导 where the running turn takes input, and 发送 (加入队列). */
function ComposerActions(props: {
  stoppable: boolean;
  stopping: boolean;
  onStop: () => void;
  steerable: boolean;
  sendable: boolean;
  queueing: boolean;
  submit: (steer: boolean) => void;
}) {
  const { stoppable, stopping, onStop, steerable, sendable, queueing, submit } = props;
  return (
    <div className="composer-actions">
      {stoppable && (
        <button type="button" className="button-stop" data-testid="stop" onClick={onStop} disabled={stopping}>
          {stopping ? '正在停止…' : '■ 停止'}
        </button>
      )}
      {steerable && (
        <button
          type="button"
          data-testid="steer"
          title="把输入发进正在进行的回合（Ctrl+Enter）"
          disabled={!sendable}
          onClick={() => submit(true)}
        >
          引导
        </button>
      )}
      <button
        type="button"
        className="button-primary"
        data-testid="send"
        disabled={!sendable}
        onClick={() => submit(false)}
      >
        {queueing ? '加入队列' : '发送'}
      </button>
    </div>
  );
}

/**
 * The composer's text as the drafts store keeps it under `key`, and the attachments: the
 * draft's are put back into the composer when it shows the draft, and every change of them
 * while it shows it is kept with the text.
 */
function useDraft(key: string, projectPath: string | undefined): [string, (text: string) => void] {
  const text = useDraftsStore((d) => d.drafts[key]?.text ?? '');
  useEffect(() => {
    if (projectPath === undefined) return undefined;
    const files = useComposerFilesStore;
    const held = useDraftsStore.getState().drafts[key]?.attachments ?? [];
    files.setState({ owner: projectPath, items: held, notices: [] });
    return files.subscribe((s, prev) => {
      if (s.items !== prev.items && s.owner === projectPath) useDraftsStore.getState().setAttachments(key, s.items);
    });
  }, [key, projectPath]);
  return [text, (t: string) => useDraftsStore.getState().setText(key, t)];
}

export interface ComposerPickers {
  /** The open picker's word, or null when no list shows. */
  trigger: ReturnType<typeof pickerTrigger>;
  items: PickerItem[];
  active: number;
  loading: boolean;
  error: string | null;
  setActive: (i: number) => void;
  setCaret: (caret: number) => void;
  setFocused: (focused: boolean) => void;
  setComposing: (composing: boolean) => void;
  /** Esc: the list stays closed until another word opens one. */
  dismiss: () => void;
}

function useComposerPickers(text: string, projectPath: string | undefined, disabled: boolean, expertSkillIds: readonly string[] | null): ComposerPickers {
  const [caret, setCaret] = useState(0);
  const [focused, setFocused] = useState(false);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const word = projectPath !== undefined && !disabled && focused ? pickerTrigger(text, caret) : null;
  const wordKey = word ? `${word.kind}:${word.start}` : null;
  useEffect(() => {
    if (dismissed !== null && wordKey !== dismissed) setDismissed(null);
  }, [wordKey, dismissed]);
  const open = word !== null && wordKey !== dismissed ? word : null;
  // While an input method composes, the list stays with what was typed before: its raw letters are no query.
  const [composing, setComposing] = useState(false);
  const settled = useRef('');
  if (open && !composing) settled.current = open.query;
  const query = composing ? settled.current : (open?.query ?? '');

  const fileQuery = open?.kind === 'file' ? query : null;
  useEffect(() => {
    const files = useFilePickerStore.getState();
    if (fileQuery !== null && projectPath !== undefined) files.search(projectPath, fileQuery);
    else files.close();
  }, [fileQuery, projectPath]);
  const skillOpen = open?.kind === 'skill';
  useEffect(() => {
    // Read each time the list opens: a skill folder may have changed since.
    if (skillOpen && projectPath !== undefined) void useSkillPickerStore.getState().load(projectPath, expertSkillIds);
  }, [skillOpen, projectPath, expertSkillIds]);
  useEffect(() => setActive(0), [open?.kind, query]);

  const files = useFilePickerStore();
  const skills = useSkillPickerStore();
  let items: PickerItem[] = [];
  let loading = false;
  let error: string | null = null;
  let trigger = open;
  if (open?.kind === 'file') {
    const mine = files.root === projectPath;
    items = mine ? files.files.map((f) => ({ ...f, kind: 'file' as const })) : [];
    if (mine && hasMore(files)) items.push({ kind: 'more' });
    loading = !mine || files.loading;
    error = mine ? files.error : null;
  } else if (open?.kind === 'skill') {
    const mine = projectPath !== undefined && skills.scope === pickerScope(projectPath, expertSkillIds);
    items = mine ? matchingSkills(skills.skills, query).map((skill) => ({ kind: 'skill' as const, skill })) : [];
    loading = !mine || skills.loading;
    error = mine ? skills.error : null;
    // A typed name that no skill has is most likely not meant for the picker: the list gets out of the way.
    if (items.length === 0 && query !== '' && !loading && error === null) trigger = null;
  }
  return {
    trigger,
    items,
    active: Math.min(active, Math.max(items.length - 1, 0)),
    loading,
    error,
    setActive,
    setCaret,
    setFocused,
    setComposing,
    dismiss: () => setDismissed(wordKey),
  };
}
