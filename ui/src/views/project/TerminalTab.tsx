// Placeholder until this tab is built.
export function TerminalTab(_props: { projectPath: string; sessionId: string | null }) {
  return <div className="project-empty" data-testid="project-terminal-tab" />;
}
