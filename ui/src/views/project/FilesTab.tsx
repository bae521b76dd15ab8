// Placeholder until this tab is built.
export function FilesTab(_props: { projectPath: string; sessionId: string | null }) {
  return <div className="project-empty" data-testid="project-files-tab" />;
}
