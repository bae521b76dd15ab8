// The settings page's sections, loaded with the page on first use.
import type { ReactNode } from 'react';
import { contributions } from '../features';

const SECTIONS = contributions('settings').flat();

/** Every settings section in the page's order; `about` closes the page. */
export function SettingsSections({ about }: { about: ReactNode }) {
  return (
    <>
      {SECTIONS.map((Section, i) => (
        <Section key={i} />
      ))}
      {about}
    </>
  );
}
