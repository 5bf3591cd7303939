// Small texts of a meeting row.
import { he } from '@tovelin/shared-config';

export function meetingTitle(title: string | null | undefined): string {
  return title && title.trim() !== '' ? title : he.meetings.untitled;
}

export function sourceLabel(source: string): string {
  const labels = he.meetingSource as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(labels, source) ? labels[source]! : source;
}
