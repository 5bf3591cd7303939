// Small records of the service's shapes for the meeting screens' tests.
import type { Entity, MeetingSummary } from '@tovelin/shared-types';
import type { CachedMeeting } from '../../src/lib/bridge';
import type { MeetingCacheStore } from '../../src/screens/meetings/meetingCache';

let n = 0;
export function uuid(): string {
  n += 1;
  return `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
}

export function meeting(over: Partial<MeetingSummary> = {}): MeetingSummary {
  return {
    id: uuid(),
    title: 'פגישת היכרות',
    source: 'zoom',
    status: 'ready',
    recording_mode: 'detected',
    started_at: '2026-12-10T08:30:00.000Z',
    ended_at: null,
    duration_seconds: 1800,
    entity: null,
    is_recovered: false,
    audio_cloud_status: 'temporary',
    error_code: null,
    error_message_user: null,
    progress_stage: null,
    ...over,
  };
}

export function entity(over: Partial<Entity> = {}): Entity {
  return {
    id: uuid(),
    type: 'person',
    name: 'דנה לוי',
    notes: null,
    meeting_count: 0,
    last_meeting_at: null,
    created_at: '2026-12-01T08:00:00.000Z',
    ...over,
  };
}

/** The native settings and meeting cache as the store keeps them: upserts by id, newest start first. */
export class MemoryCacheStore implements MeetingCacheStore {
  settings = new Map<string, string>();
  rows = new Map<string, CachedMeeting>();
  failWrites = false;

  getSetting(key: string) {
    return Promise.resolve(this.settings.get(key) ?? null);
  }
  setSetting(key: string, value: string) {
    this.settings.set(key, value);
    return Promise.resolve(null);
  }
  cacheMeetings(meetings: CachedMeeting[]) {
    if (this.failWrites) return Promise.reject({ code: 'database_failure' });
    for (const m of meetings) this.rows.set(m.meeting_id, { ...m });
    return Promise.resolve(null);
  }
  cachedMeetings(limit = 50) {
    const rows = [...this.rows.values()].sort((a, b) => (b.started_at ?? '').localeCompare(a.started_at ?? ''));
    return Promise.resolve(rows.slice(0, limit));
  }
}
