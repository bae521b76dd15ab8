// Placeholder until this tab is built.
export function SearchTab(_props: { projectPath: string; sessionId: string | null }) {
  return <div className="project-empty" data-testid="project-search-tab" />;
}
