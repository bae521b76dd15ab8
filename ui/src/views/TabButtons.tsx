// The buttons of a row of tabs (the project panel's tabs, the git panel's views): one per tab,
// the chosen one marked with `<className>--on` and aria-selected.

export interface TabSpec<T extends string> {
  id: T;
  label: string;
}

export function TabButtons<T extends string>(props: {
  tabs: readonly TabSpec<T>[];
  selected: T | null;
  className: string;
  /** Each button's test id is `<testIdPrefix>-<id>`. */
  testIdPrefix: string;
  onChoose: (id: T) => void;
}) {
  const { tabs, selected, className, testIdPrefix, onChoose } = props;
  return (
    <>
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={selected === t.id}
          className={selected === t.id ? `${className} ${className}--on` : className}
          data-testid={`${testIdPrefix}-${t.id}`}
          onClick={() => onChoose(t.id)}
        >
          {t.label}
        </button>
      ))}
    </>
  );
}
