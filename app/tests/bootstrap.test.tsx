import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { roleForLabel, startPage, type Started } from '../src/bootstrap';
import { ErrorBoundary } from '../src/components/ErrorBoundary';
import { installStandInShell } from './support/standInShell';
import { useRecording } from '../src/stores/recording';
import type { RecordingSnapshot } from '../src/lib/bridge';

const recordingSnapshot: RecordingSnapshot = {
  state: 'recording',
  session_id: 'a1a1a1a1-0000-4000-8000-000000000001',
  meeting_id: null,
  title: '',
  source: 'manual',
  elapsed_seconds: 42,
  started_at: '2026-03-01T08:30:00+00:00',
  paused_total_ms: 0,
  paused_at: null,
  microphone_level: 0.1,
  system_level: 0.1,
  system_silent_seconds: 0,
  microphone_silent_seconds: 0,
  chunks_written: 5,
  uploads_done: 0,
  uploads_total: 5,
  system_audio_fell_back: false,
  audio_device_changed: false,
  audio_device_recovering: false,
  disk_warning: false,
  stop_error: null,
};

const html = document.documentElement;
let started: Started | undefined;

function mountRoot() {
  const el = document.createElement('div');
  el.id = 'root';
  document.body.appendChild(el);
  return el;
}

afterEach(() => {
  useRecording.getState().stopPolling();
  useRecording.setState({ snapshot: null, candidate: null });
  if (started) act(() => started!.root.unmount());
  started = undefined;
  document.getElementById('root')?.remove();
  html.removeAttribute('dir');
  html.removeAttribute('lang');
  vi.restoreAllMocks();
});

describe('window role', () => {
  it.each<[string | undefined, string]>([
    ['main', 'main'],
    ['widget', 'widget'],
    ['detection', 'detection'],
    ['settings', 'main'],
    [undefined, 'main'],
  ])('label %s runs the %s role', (label, role) => {
    expect(roleForLabel(label)).toBe(role);
  });
});

describe('startPage', () => {
  it('in a plain browser applies the cached theme, sets direction and language, and shows the routed application signed out', async () => {
    localStorage.setItem('tovelin.themePreference', 'dark');
    mountRoot();
    act(() => {
      started = startPage();
    });
    expect(started!.role).toBe('main');
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(html.getAttribute('dir')).toBe('rtl');
    expect(html.getAttribute('lang')).toBe('he');
    expect(html.getAttribute('data-focus-modality')).toBe('pointer');
    expect(html.hasAttribute('data-window-role')).toBe(false);
    expect(await screen.findByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }, { timeout: 10_000 })).toBeInTheDocument();
    expect(window.location.pathname).toBe('/signin');
  });

  it('marks the detection window and shows no main application there', () => {
    installStandInShell('detection');
    mountRoot();
    act(() => {
      started = startPage();
    });
    expect(html.getAttribute('data-window-role')).toBe('detection');
    expect(screen.queryByRole('heading')).not.toBeInTheDocument();
  });

  it('shows the main application without a role mark for an unexpected label', async () => {
    installStandInShell('elsewhere');
    mountRoot();
    act(() => {
      started = startPage();
    });
    expect(html.hasAttribute('data-window-role')).toBe(false);
    expect(await screen.findByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }, { timeout: 10_000 })).toBeInTheDocument();
  });

  it('logs an unreadable window label and carries on as the main window', () => {
    const standIn = installStandInShell('widget');
    Object.defineProperty(standIn.shell, 'label', {
      get() {
        throw new Error('gone');
      },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    mountRoot();
    act(() => {
      started = startPage();
    });
    expect(warn.mock.calls[0]?.[0]).toBe('window_label_unavailable');
    expect(started!.role).toBe('main');
  });

  it('stops without a root element', () => {
    expect(() => startPage()).toThrow('Missing #root element');
  });
});

describe('the main window frame', () => {
  it('asks before quitting from the tray and quits without stopping the recording', async () => {
    const standIn = installStandInShell('main');
    mountRoot();
    act(() => {
      started = startPage();
    });
    await waitFor(() => expect(standIn.listenerCount('tovelin://tray-quit-requested')).toBe(1));
    act(() => standIn.deliver('tovelin://tray-quit-requested', null));
    const dialog = await screen.findByRole('dialog', { name: 'לצאת מ-Tovelin?' });
    expect(dialog).toHaveTextContent('Tovelin לא תזהה פגישות עד שתפתחו אותה שוב.');
    expect(standIn.commands('show_main_window')).toHaveLength(1);
    await userEvent.click(screen.getByRole('button', { name: 'יציאה' }));
    await waitFor(() => expect(standIn.commands('quit_app')).toHaveLength(1));
    expect(standIn.calls.map((c) => c.command)).toEqual(
      expect.arrayContaining(['set_widget_visible', 'quit_app']),
    );
    expect(standIn.commands('set_widget_visible')[0]!.args).toEqual({ visible: false });
    expect(standIn.commands('stop_recording')).toEqual([]);
  });

  it('while a recording is held, says so, then stops polling and clears the store before quitting', async () => {
    const order: string[] = [];
    const standIn = installStandInShell('main', {
      recording_snapshot: () => recordingSnapshot,
      quit_app: () => {
        const s = useRecording.getState();
        order.push(`quit_app snapshot=${s.snapshot === null ? 'none' : s.snapshot.state} candidate=${s.candidate === null ? 'none' : 'set'}`);
        return null;
      },
    });
    mountRoot();
    act(() => {
      started = startPage();
    });
    act(() => {
      useRecording.getState().startPolling();
      useRecording.setState({ candidate: { platform: 'zoom', displayName: 'Zoom', source: 'process', suggestedTitle: '', mode: 'ask' } as never });
    });
    await waitFor(() => expect(useRecording.getState().snapshot?.state).toBe('recording'));
    const stopPolling = useRecording.getState().stopPolling;
    vi.spyOn(useRecording.getState(), 'stopPolling').mockImplementation(() => {
      order.push('stopPolling');
      stopPolling();
    });

    await waitFor(() => expect(standIn.listenerCount('tovelin://tray-quit-requested')).toBe(1));
    act(() => standIn.deliver('tovelin://tray-quit-requested', null));
    const dialog = await screen.findByRole('dialog', { name: 'לצאת מ-Tovelin?' });
    expect(dialog).toHaveTextContent('יש תיעוד פעיל. אם תמשיכו, נשמור את מה שהוקלט עד כה.');
    await userEvent.click(screen.getByRole('button', { name: 'שמירה ויציאה' }));
    await waitFor(() => expect(standIn.commands('quit_app')).toHaveLength(1));
    expect(order).toEqual(['stopPolling', 'quit_app snapshot=none candidate=none']);
    expect(standIn.commands('set_widget_visible')[0]!.args).toEqual({ visible: false });
    expect(standIn.commands('stop_recording')).toEqual([]);
  });

  it('keeps the quit dialog open and usable when quitting fails', async () => {
    const standIn = installStandInShell('main', {
      quit_app: () => {
        throw { code: 'internal', hint: null };
      },
    });
    mountRoot();
    act(() => {
      started = startPage();
    });
    await waitFor(() => expect(standIn.listenerCount('tovelin://tray-quit-requested')).toBe(1));
    act(() => standIn.deliver('tovelin://tray-quit-requested', null));
    await userEvent.click(await screen.findByRole('button', { name: 'יציאה' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'יציאה' })).toBeEnabled());
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('shows itself and a generic toast when the widget reports a failure, never its message', async () => {
    const standIn = installStandInShell('main');
    mountRoot();
    act(() => {
      started = startPage();
    });
    await waitFor(() => expect(standIn.listenerCount('tovelin://widget-error')).toBe(1));
    act(() => standIn.deliver('tovelin://widget-error', { message: 'TypeError: x is undefined' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('משהו השתבש.');
    expect(screen.queryByText(/TypeError/)).not.toBeInTheDocument();
    expect(standIn.commands('show_main_window')).toHaveLength(1);
  });
});

describe('ErrorBoundary', () => {
  it('logs the error name and shows the crash card with a reload button', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    function Broken(): never {
      throw new RangeError('bad');
    }
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading', { name: 'האפליקציה נתקלה בשגיאה' })).toBeInTheDocument();
    expect(screen.getByText('ההקלטות שלכם נשמרו. אפשר לטעון מחדש את החלון.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'טעינה מחדש' })).toBeInTheDocument();
    expect(error.mock.calls.some((c) => c[0] === 'render_error' && c[1] === 'RangeError')).toBe(true);
  });
});
