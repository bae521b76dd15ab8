// What one feature adds to the window. The app, the router, the settings page and the event hub
// read these records from the table in ./index.ts, so that a feature joins the window by being
// listed there once instead of by edits to each of them.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

export type View = ComponentType | LazyExoticComponent<ComponentType>;

export interface FeaturePage {
  /** The route's name, reached at `#/<name>`. */
  readonly name: string;
  readonly view: View;
  /**
   * `workspace`: in the main area beside the sidebar. `window`: the whole window under the title
   * bar, with a back link (`<name>-page`, `<name>-back`).
   */
  readonly place: 'workspace' | 'window';
  /** The text of a title-bar link (`open-<name>`) that opens the page and closes it again. */
  readonly headerLink?: string;
}

export interface Feature {
  readonly id: string;
  readonly pages?: readonly FeaturePage[];
  /** Sections of the settings page; the table's order is the page's order. */
  readonly settings?: readonly View[];
  /** Items of the title bar, before the page links. */
  readonly header?: View;
  /** Parts of the about section, under the version. */
  readonly about?: View;
  /** Shown over whatever view is open (a dialog the feature offers by itself). */
  readonly overlay?: View;
  /** Pushed events the feature follows, heard by the one event hub from its start on. */
  readonly events?: Readonly<Record<string, (payload: unknown) => void>>;
  /** Run once when the window starts; the returned undo runs when it goes. */
  readonly start?: () => (() => void) | void;
  /** A hook the workspace runs while it is shown. */
  readonly useWorkspace?: () => void;
}

/** A view loaded on first use, from a module's named export. */
export function lazyView<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K): LazyExoticComponent<ComponentType> {
  return lazy(() => load().then((m) => ({ default: m[name] })));
}
