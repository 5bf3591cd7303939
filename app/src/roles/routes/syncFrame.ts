// The background sync loop as the main window's frame sees it: its published status, and its start
// and stop with the auth session. Owned by the sync loop; these stand-ins report a quiet, online
// loop until the loop exists.
export interface FrameUploaderStatus {
  online: boolean;
  inFlight: number;
  lastError: string | null;
}

const quiet: FrameUploaderStatus = { online: true, inFlight: 0, lastError: null };

export function useUploaderStatus(): FrameUploaderStatus {
  return quiet;
}

/** Runs the sync loop while a session is present; stops it when the session goes and on unmount. */
export function useSessionBoundSync(_sessionPresent: boolean): void {}
