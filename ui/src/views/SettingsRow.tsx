// One labelled row of a settings form: the label is tied to its control by id, so the control
// is read out with its name and found by role and name.
import { useId, type ReactNode } from 'react';

export function SettingsRow({ label, children }: { label: ReactNode; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="settings-row">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}
