import { describe, expect, it } from 'vitest';
import {
  bridge,
  bridgeErrorCode,
  isDesktop,
  onMeetingDetected,
  onTrayEvent,
  onWidgetDiscardRequested,
  onWidgetError,
  reportWidgetError,
  requestDiscardFromWidget,
} from '../src/lib/bridge';
import { installStandInShell } from './support/standInShell';

const cached = {
  meeting_id: 'm1',
  title: 't',
  status: 'ready',
  entity_name: null,
  started_at: null,
  cached_summary: null,
  local_session_id: null,
  duration_seconds: 5,
  audio_available: true,
};

// Every command the page can send, with exactly the keys that go over the bridge.
// `undefined` as the expectation means the command is sent without an argument object.
const cases: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
  ['start with only a source', () => bridge.startRecording({ source: 'manual' }), 'start_recording', { request: { source: 'manual' } }],
  [
    'start with every field',
    () =>
      bridge.startRecording({
        title: 'T',
        source: 'zoom',
        entity_id: 'e',
        microphone_device_id: 'mic',
        output_device_id: 'out',
        detected_platform: 'zoom',
      }),
    'start_recording',
    {
      request: {
        title: 'T',
        source: 'zoom',
        entity_id: 'e',
        microphone_device_id: 'mic',
        output_device_id: 'out',
        detected_platform: 'zoom',
      },
    },
  ],
  ['attach', () => bridge.attachMeeting('s', 'm'), 'attach_meeting', { sessionId: 's', meetingId: 'm' }],
  ['pause', () => bridge.pauseRecording(), 'pause_recording', undefined],
  ['resume', () => bridge.resumeRecording(), 'resume_recording', undefined],
  ['stop', () => bridge.stopRecording(), 'stop_recording', undefined],
  ['discard', () => bridge.discardRecording(), 'discard_recording', undefined],
  ['snapshot', () => bridge.snapshot(), 'recording_snapshot', undefined],
  ['tombstone upsert', () => bridge.upsertDiscardTombstone('m', 'k'), 'upsert_discard_tombstone', { meetingId: 'm', idempotencyKey: 'k' }],
  ['tombstone upsert with its maker', () => bridge.upsertDiscardTombstone('m', 'k', 'u'), 'upsert_discard_tombstone', { meetingId: 'm', idempotencyKey: 'k', maker: 'u' }],
  ["one maker's tombstones", () => bridge.pendingDiscardTombstones(6, 'u'), 'pending_discard_tombstones', { limit: 6, maker: 'u' }],
  ["one maker's uploads", () => bridge.pendingUploads(6, 'u'), 'pending_uploads', { limit: 6, maker: 'u' }],
  ["one maker's registrations", () => bridge.pendingMeetingRegistrations(6, 'u'), 'pending_meeting_registrations', { limit: 6, maker: 'u' }],
  ["one maker's finalizations", () => bridge.pendingFinalizations(6, 'u'), 'pending_finalizations', { limit: 6, maker: 'u' }],
  ['tombstones default limit', () => bridge.pendingDiscardTombstones(), 'pending_discard_tombstones', { limit: 20 }],
  ['tombstones limit 1', () => bridge.pendingDiscardTombstones(1), 'pending_discard_tombstones', { limit: 1 }],
  ['tombstone clear', () => bridge.clearDiscardTombstone('m'), 'clear_discard_tombstone', { meetingId: 'm' }],
  ['tombstone bump', () => bridge.bumpDiscardTombstone('m', 30), 'bump_discard_tombstone', { meetingId: 'm', delaySeconds: 30 }],
  ['uploads default limit', () => bridge.pendingUploads(), 'pending_uploads', { limit: 10 }],
  ['read chunk', () => bridge.readChunk('c'), 'read_chunk', { chunkId: 'c' }],
  ['upload success has no error key', () => bridge.markUploadResult('q', true, 1), 'mark_upload_result', { queueId: 'q', success: true, attempt: 1 }],
  ['upload failure', () => bridge.markUploadResult('q', false, 2, 'boom'), 'mark_upload_result', { queueId: 'q', success: false, attempt: 2, error: 'boom' }],
  ['abandon', () => bridge.abandonUpload('q'), 'abandon_upload', { queueId: 'q' }],
  ['registrations default limit', () => bridge.pendingMeetingRegistrations(), 'pending_meeting_registrations', { limit: 10 }],
  ['registration retry', () => bridge.markRegistrationRetry('s', 3), 'mark_registration_retry', { sessionId: 's', attempt: 3 }],
  ['finalizations default limit', () => bridge.pendingFinalizations(), 'pending_finalizations', { limit: 10 }],
  ['finalization result', () => bridge.markFinalizationResult('s', false, 1, 'x'), 'mark_finalization_result', { sessionId: 's', success: false, attempt: 1, error: 'x' }],
  ['undelivered count', () => bridge.countUndeliveredRecordings(), 'count_undelivered_recordings', undefined],
  ['undelivered count of other accounts', () => bridge.countUndeliveredRecordings('u'), 'count_undelivered_recordings', { otherThan: 'u' }],
  ['claim', () => bridge.claimRecordings('u'), 'claim_recordings', { maker: 'u' }],
  ['recoverable', () => bridge.findRecoverableSessions(), 'find_recoverable_sessions', undefined],
  ["one maker's recoverable", () => bridge.findRecoverableSessions('u'), 'find_recoverable_sessions', { maker: 'u' }],
  ['recover', () => bridge.recoverSession('s'), 'recover_session', { sessionId: 's' }],
  ['discard session', () => bridge.discardSession('s'), 'discard_session', { sessionId: 's' }],
  ['keep without processing', () => bridge.keepSessionWithoutProcessing('s'), 'keep_session_without_processing', { sessionId: 's' }],
  ['local audio', () => bridge.localAudioForMeeting('m'), 'local_audio_for_meeting', { meetingId: 'm' }],
  ['delete local audio', () => bridge.deleteLocalAudio('m'), 'delete_local_audio', { meetingId: 'm' }],
  ['delete all local audio', () => bridge.deleteAllLocalAudio(), 'delete_all_local_audio', undefined],
  ['storage usage', () => bridge.localStorageUsage(), 'local_storage_usage', undefined],
  ['import begin', () => bridge.beginImportAudioStore(), 'begin_import_audio_store', undefined],
  ['import append', () => bridge.appendImportAudioStore('st', 'QUJD'), 'append_import_audio_store', { stagingId: 'st', dataBase64: 'QUJD' }],
  ['import finish', () => bridge.finishImportAudioStore('st', 'm', 'T', 1500), 'finish_import_audio_store', { stagingId: 'st', meetingId: 'm', title: 'T', durationMs: 1500 }],
  ['get setting', () => bridge.getSetting('k'), 'get_setting', { key: 'k' }],
  ['set setting', () => bridge.setSetting('k', 'v'), 'set_setting', { key: 'k', value: 'v' }],
  ['secure get', () => bridge.getSecureAuthSetting('k'), 'get_secure_auth_setting', { key: 'k' }],
  ['secure set', () => bridge.setSecureAuthSetting('k', 'v'), 'set_secure_auth_setting', { key: 'k', value: 'v' }],
  ['secure delete', () => bridge.deleteSecureAuthSetting('k'), 'delete_secure_auth_setting', { key: 'k' }],
  ['cache meetings', () => bridge.cacheMeetings([cached]), 'cache_meetings', { meetings: [cached] }],
  ['cached meetings default limit', () => bridge.cachedMeetings(), 'cached_meetings', { limit: 50 }],
  ['devices', () => bridge.listAudioDevices(true), 'list_audio_devices', { capture: true }],
  ['microphone test without a device', () => bridge.testAudioChannel('microphone'), 'test_audio_channel', { channel: 'microphone', seconds: 3 }],
  ['system test with a device', () => bridge.testAudioChannel('system', 'dev', 5), 'test_audio_channel', { channel: 'system', deviceId: 'dev', seconds: 5 }],
  ['detection mode', () => bridge.setDetectionMode('zoom', 'off'), 'set_detection_mode', { platform: 'zoom', mode: 'off' }],
  ['dismiss candidate', () => bridge.dismissCandidate('teams'), 'dismiss_candidate', { platform: 'teams' }],
  ['version', () => bridge.appVersion(), 'app_version', undefined],
  ['show main', () => bridge.showMainWindow(), 'show_main_window', undefined],
  ['titlebar', () => bridge.applyTitlebarTheme('dark'), 'apply_titlebar_theme', { resolved: 'dark' }],
  ['quit', () => bridge.quitApp(), 'quit_app', undefined],
  ['widget visible', () => bridge.setWidgetVisible(false), 'set_widget_visible', { visible: false }],
  ['detection visible', () => bridge.setDetectionVisible(true), 'set_detection_visible', { visible: true }],
  ['pending detection', () => bridge.pendingDetection(), 'pending_detection', undefined],
  ['wipe', () => bridge.wipeLocalData(), 'wipe_local_data', undefined],
  ['debug console', () => bridge.openDebugConsole(), 'open_debug_console', undefined],
  ['debug line', () => bridge.appendDebugLog('hello'), 'append_debug_log', { message: 'hello' }],
  ['http without optional keys', () => bridge.httpRequest({ method: 'GET', url: 'https://a.example/v1/me' }), 'http_request', { request: { method: 'GET', url: 'https://a.example/v1/me' } }],
  [
    'http with headers and body',
    () => bridge.httpRequest({ method: 'POST', url: 'https://a', headers: { A: 'b' }, body: '{}' }),
    'http_request',
    { request: { method: 'POST', url: 'https://a', headers: { A: 'b' }, body: '{}' } },
  ],
  ['buffer begin', () => bridge.beginHttpUploadBuffer(), 'begin_http_upload_buffer', undefined],
  ['buffer append', () => bridge.appendHttpUploadBuffer('b', 'AA=='), 'append_http_upload_buffer', { bufferId: 'b', dataBase64: 'AA==' }],
  ['buffer put', () => bridge.httpPutUploadBuffer({ bufferId: 'b', url: 'https://u' }), 'http_put_upload_buffer', { request: { bufferId: 'b', url: 'https://u' } }],
  ['buffer discard', () => bridge.discardHttpUploadBuffer('b'), 'discard_http_upload_buffer', { bufferId: 'b' }],
  ['export download', () => bridge.saveExportDownload('https://x/f', 'f.docx'), 'save_export_download', { url: 'https://x/f', defaultFilename: 'f.docx' }],
];

describe('bridge wrappers', () => {
  it.each(cases)('%s', async (_name, call, command, args) => {
    const standIn = installStandInShell();
    await call();
    expect(standIn.calls).toHaveLength(1);
    const [sent] = standIn.calls;
    expect(sent!.command).toBe(command);
    if (args === undefined) {
      expect(sent!.hasArgs).toBe(false);
    } else {
      expect(sent!.args).toStrictEqual(args);
    }
  });

  it('covers every native command once', () => {
    const commands = new Set(cases.map((c) => c[2]));
    expect(commands.size).toBe(59);
    expect(Object.keys(bridge)).toHaveLength(59);
  });

  it('hands back the native result and rejects with the native error value', async () => {
    const standIn = installStandInShell();
    standIn.handlers.set('app_version', () => '0.1.0');
    standIn.handlers.set('read_chunk', () => {
      throw { code: 'not_found', hint: null };
    });
    await expect(bridge.appVersion()).resolves.toBe('0.1.0');
    await expect(bridge.readChunk('x')).rejects.toStrictEqual({ code: 'not_found', hint: null });
  });

  it('fails every command outside the desktop shell', async () => {
    expect(isDesktop()).toBe(false);
    const error = await bridge.appVersion().catch((e: unknown) => e);
    expect(bridgeErrorCode(error)).toBe('internal');
  });
});

describe('bridgeErrorCode', () => {
  it.each<[string, unknown, string]>([
    ['a native error', { code: 'not_found', hint: null }, 'not_found'],
    ['a native error with a hint', { code: 'disk_full', hint: '123' }, 'disk_full'],
    ['a plain text rejection', 'missing argument sessionId', 'internal'],
    ['an Error object', new Error('boom'), 'internal'],
    ['a code that is not text', { code: 7 }, 'internal'],
    ['null', null, 'internal'],
    ['undefined', undefined, 'internal'],
  ])('%s', (_name, error, code) => {
    expect(bridgeErrorCode(error)).toBe(code);
  });
});

describe('events', () => {
  it('reaches tray, detection and widget listeners and ends each subscription', async () => {
    const standIn = installStandInShell();
    const seen: string[] = [];
    const offs = await Promise.all([
      onTrayEvent('stop-recording', () => seen.push('stop')),
      onMeetingDetected((e) => seen.push(`detected:${e.candidate.platform}`)),
      onWidgetDiscardRequested((r) => seen.push(`discard:${r.elapsedSeconds}:${r.wasPaused}`)),
      onWidgetError((p) => seen.push(`error:${p.message}`)),
    ]);
    standIn.deliver('tovelin://tray-stop-recording', null);
    standIn.deliver('tovelin://meeting-detected', {
      candidate: { platform: 'zoom', display_name: 'Zoom', source: 'zoom', suggested_title: null, confidence: 1, supports_process_loopback: true },
      mode: 'ask',
      countdownSeconds: 5,
    });
    await requestDiscardFromWidget({ elapsedSeconds: 65, wasPaused: true });
    await reportWidgetError({ message: 'x' });
    expect(seen).toEqual(['stop', 'detected:zoom', 'discard:65:true', 'error:x']);
    expect(standIn.emitted.map((e) => e.event)).toEqual([
      'tovelin://widget-discard-requested',
      'tovelin://widget-error',
    ]);

    offs.forEach((off) => off());
    standIn.deliver('tovelin://tray-stop-recording', null);
    expect(seen).toHaveLength(4);
    expect(standIn.listenerCount('tovelin://tray-stop-recording')).toBe(0);
  });
});
