// The manual start as the meeting screens use it: whether a recording is under way (the start
// buttons are disabled then) and the start dialog they open.
export function useRecordingActive(): boolean {
  return false;
}

export function StartDialog(_props: { open: boolean; onClose: () => void }) {
  return null;
}
