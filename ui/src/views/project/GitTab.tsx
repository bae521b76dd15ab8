// Placeholder until this tab is built.
export function GitTab(_props: { projectPath: string; sessionId: string | null }) {
  return <div className="project-empty" data-testid="project-git-tab" />;
}
