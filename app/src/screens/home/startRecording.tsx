// The manual start as the meeting screens use it: whether a recording is under way (the start
// buttons are disabled then) and the start dialog they open.
import { useRecording } from '../../stores/recording';

export { StartRecordingDialog as StartDialog } from '../recording/StartRecordingDialog';

export function useRecordingActive(): boolean {
  const state = useRecording((s) => s.snapshot?.state);
  return state === 'recording' || state === 'paused';
}
