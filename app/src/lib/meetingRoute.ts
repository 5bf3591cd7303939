import { isMeetingInFlight } from './meetingQueries';

/** Where a meeting opens: the processing screen while the pipeline works on it or after it failed. */
export function meetingRoute(meetingId: string, status: string): string {
  return isMeetingInFlight(status) || status === 'failed' ? `/processing/${meetingId}` : `/meetings/${meetingId}`;
}
