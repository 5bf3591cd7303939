// The floating recording widget's content; its controls arrive with the recording store.
export function RecordingWidget() {
  return null;
}
