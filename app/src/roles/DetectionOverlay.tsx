// The meeting-detected prompt's content; it arrives with the detection prompt.
export function DetectionOverlay() {
  return null;
}
