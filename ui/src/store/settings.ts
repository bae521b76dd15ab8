// The user settings the window keeps in the native settings table: read once with
// `settings_get_all`, written one key at a time with `settings_set`. The native side refuses
// keys and values that are not the window's; its error text is shown as received. The same
// read gives the default endpoint and model the endpoints view marks (the native side writes
// those itself when an endpoint is made the default). The two rules switches change what every
// agent session is told, so a written switch is followed by `rules_reload_notify` {}, which
// reloads every session.
import { create } from 'zustand';
import { invoke, renderError } from '../ipc';

export type Theme = 'dark' | 'light';
export type RulesSwitch = 'rules.includeClaudeMd' | 'rules.includeAgentsMd';
export type SettingKey = 'theme' | 'fontSize' | RulesSwitch;

export const FONT_SIZES = [12, 13, 14, 15, 16, 17, 18, 19, 20] as const;
export const DEFAULT_FONT_SIZE = 14;
const THEME_MEMORY = 'corvane.theme';

/** The settings defaultEndpointId and defaultModel ('' when unset). */
export interface DefaultSelection {
  endpointId: string;
  model: string;
}

export interface SettingsState {
  loaded: boolean;
  theme: Theme;
  fontSize: number;
  /** CLAUDE.md files reach the agent (on unless stored exactly "false"). */
  includeClaudeMd: boolean;
  /** The project's AGENTS.md reaches the agent (on only when stored exactly "true"). */
  includeAgentsMd: boolean;
  defaults: DefaultSelection;
  /** The key being written, while a write is under way. */
  saving: SettingKey | null;
  /** The key written last, once its write succeeded. */
  saved: SettingKey | null;
  error: string | null;
  load: () => Promise<void>;
  save: (key: SettingKey, value: string) => Promise<void>;
}

function rememberedTheme(): Theme {
  try {
    return globalThis.localStorage?.getItem(THEME_MEMORY) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

function rememberTheme(theme: Theme): void {
  try {
    globalThis.localStorage?.setItem(THEME_MEMORY, theme);
  } catch {
    // No storage (private mode, tests): the native setting still holds it.
  }
}

/** The theme as stored, else the one the window remembers. */
export function readTheme(value: string | undefined): Theme {
  if (value === 'dark' || value === 'light') return value;
  return rememberedTheme();
}

/** The font size as stored (12 to 20), else 14. */
export function readFontSize(value: string | undefined): number {
  if (value === undefined || !/^\d+$/.test(value)) return DEFAULT_FONT_SIZE;
  const n = Number(value);
  return (FONT_SIZES as readonly number[]).includes(n) ? n : DEFAULT_FONT_SIZE;
}

export function readIncludeClaudeMd(value: string | undefined): boolean {
  return value !== 'false';
}

export function readIncludeAgentsMd(value: string | undefined): boolean {
  return value === 'true';
}

function isRulesSwitch(key: SettingKey): key is RulesSwitch {
  return key === 'rules.includeClaudeMd' || key === 'rules.includeAgentsMd';
}

/** The settings that name the default selection, '' for absent or blank values. */
export function readDefaults(all: Record<string, string>): DefaultSelection {
  const pick = (key: string) => (typeof all[key] === 'string' && all[key].trim() !== '' ? all[key] : '');
  return { endpointId: pick('defaultEndpointId'), model: pick('defaultModel') };
}

// Views that mount together share one read of the settings.
let reading: Promise<void> | null = null;

export const useSettingsStore = create<SettingsState>()((set) => ({
  loaded: false,
  theme: rememberedTheme(),
  fontSize: DEFAULT_FONT_SIZE,
  includeClaudeMd: true,
  includeAgentsMd: false,
  defaults: { endpointId: '', model: '' },
  saving: null,
  saved: null,
  error: null,
  load: () => {
    reading ??= (async () => {
      try {
        const all = await invoke<Record<string, string>>('settings_get_all');
        const theme = readTheme(all.theme);
        rememberTheme(theme);
        set({
          loaded: true,
          theme,
          fontSize: readFontSize(all.fontSize),
          includeClaudeMd: readIncludeClaudeMd(all['rules.includeClaudeMd']),
          includeAgentsMd: readIncludeAgentsMd(all['rules.includeAgentsMd']),
          defaults: readDefaults(all),
          error: null,
        });
      } catch (error) {
        set({ error: renderError(error) });
      } finally {
        reading = null;
      }
    })();
    return reading;
  },
  save: async (key, value) => {
    set({ saving: key, saved: null, error: null });
    try {
      await invoke('settings_set', { key, value });
      if (key === 'theme') {
        const theme = readTheme(value);
        rememberTheme(theme);
        set({ theme, saving: null, saved: key });
      } else if (isRulesSwitch(key)) {
        // The switch is stored: it shows as stored even when the reload request is lost.
        if (key === 'rules.includeClaudeMd') set({ includeClaudeMd: readIncludeClaudeMd(value) });
        else set({ includeAgentsMd: readIncludeAgentsMd(value) });
        await invoke('rules_reload_notify', {});
        set({ saving: null, saved: key });
      } else {
        set({ fontSize: readFontSize(value), saving: null, saved: key });
      }
    } catch (error) {
      set({ saving: null, error: renderError(error) });
    }
  },
}));
