// Pages that open outside the program: in the shell through its opener (the system browser), in a
// plain browser in a new window. Failures are ignored: the page that asked stays as it was.
import { env } from './env';
import { shell } from './shell';

export function openExternal(url: string): void {
  const s = shell();
  if (s) {
    s.opener.openUrl(url).catch(() => {});
    return;
  }
  try {
    window.open(url, '_blank', 'noopener,noreferrer');
  } catch {
    // nothing to fall back to
  }
}

export type LegalPage = 'terms' | 'privacy' | 'recording-notice';

/** The product's legal pages live under the API base URL. */
export function legalPageUrl(page: LegalPage): string {
  return `${env.apiBaseUrl.replace(/\/+$/, '')}/${page}`;
}
