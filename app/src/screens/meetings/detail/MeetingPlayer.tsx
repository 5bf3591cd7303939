// The local player docked under the meeting's content.
export interface MeetingPlayerProps {
  meetingId: string;
  durationSeconds: number;
  onTime: (seconds: number) => void;
  seekRequest: { seconds: number } | null;
}

export function MeetingPlayer(_props: MeetingPlayerProps) {
  return null;
}
