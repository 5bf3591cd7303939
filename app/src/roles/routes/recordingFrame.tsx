// The recording area's parts of the main window: what the frame shows about the recorder, the
// dialogs that stand beside every signed-in route, and the window-wide recording effects (tray
// pause and stop, snapshot polling while signed in, the recovery offer). Owned by the recording
// screens; these stand-ins do nothing until the recording store exists.
import type { RecorderStateName, WidgetDiscardRequest } from '../../lib/bridge';

export interface FrameRecording {
  /** The state of the snapshot the recording store holds, or null when it holds none. */
  snapshotState: RecorderStateName | null;
  /** The store's `lastToast` is `discarded`. */
  discardedToast: boolean;
  clearToast(): void;
}

const idle: FrameRecording = { snapshotState: null, discardedToast: false, clearToast: () => {} };

export function useFrameRecording(): FrameRecording {
  return idle;
}

/** The recording bar above the page content; shown by the frame while a snapshot is not idle. */
export function RecordingIndicatorSlot() {
  return null;
}

/** Tray pause/stop in any state; polling and the recovery offer while a session is present. */
export function useRecordingWindowEffects(_sessionPresent: boolean): void {}

export interface RecordingOverlaysProps {
  startRequested: boolean;
  onStartClosed(): void;
  widgetDiscard: WidgetDiscardRequest | null;
  onWidgetDiscardClosed(): void;
}

/** The manual start dialog, the recovery prompt, the widget's discard dialog and the in-page prompt. */
export function RecordingOverlays(_props: RecordingOverlaysProps) {
  return null;
}

/** Before a confirmed quit: stop polling and clear the snapshot, candidate and countdown. */
export function prepareQuit(): void {}
