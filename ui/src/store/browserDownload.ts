// Hands data to the browser as a file download: the way out of a page that has no save dialog
// of ours (the window opened in a browser).

export const NO_SAVE_DIALOG_PREFIX = '此页面无法打开系统的保存对话框，已改为下载';

export function browserDownload(name: string, data: Blob): void {
  const url = URL.createObjectURL(data);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The download has taken the data once the click's task ran.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

/** The notice that says the file went to the browser's downloads instead. */
export function downloadedInstead(name: string): string {
  return `${NO_SAVE_DIALOG_PREFIX}“${name}”`;
}
