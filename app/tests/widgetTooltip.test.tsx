import { afterEach, describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installStandInShell } from './support/standInShell';
import { recordingSnapshot } from './support/recordingSnapshot';
import { useRecording } from '../src/stores/recording';
import { RecordingWidget } from '../src/roles/RecordingWidget';
import { placeTip, widgetTipText } from '../src/roles/widgetTooltip';

describe('where a widget tooltip goes', () => {
  const expanded = { width: 444, height: 140 };
  const tip = { width: 60, height: 22 };
  it.each([
    ['above a button with room over it', { left: 200, top: 60, width: 52, height: 52 }, expanded, { left: 196, top: 32 }],
    ['below the minimize button at the top', { left: 402, top: 14, width: 28, height: 28 }, expanded, { left: 380, top: 48 }],
    ['kept inside the end edge of the window', { left: 10, top: 60, width: 36, height: 36 }, expanded, { left: 4, top: 32 }],
    ['kept inside the start edge of the window', { left: 420, top: 60, width: 24, height: 36 }, expanded, { left: 380, top: 32 }],
    ['inside a compact window that has room on neither side', { left: 150, top: 24, width: 36, height: 36 }, { width: 196, height: 84 }, { left: 132, top: 4 }],
  ])('%s', (_name, anchor, view, expected) => {
    const at = placeTip(anchor, tip, view);
    expect(at).toEqual(expected);
    expect(at.left).toBeGreaterThanOrEqual(0);
    expect(at.left + tip.width).toBeLessThanOrEqual(view.width);
    expect(at.top + tip.height).toBeLessThanOrEqual(view.height);
  });
});

describe('the widget tooltips', () => {
  const initial = useRecording.getState();
  afterEach(() => {
    act(() => useRecording.getState().stopPolling());
    useRecording.setState(initial, true);
  });

  it('name the pause button by the state it is in', () => {
    expect(widgetTipText('pauseResume', false)).toBe('השהיה');
    expect(widgetTipText('pauseResume', true)).toBe('המשך');
  });

  it('a tooltip on screen follows the pause button into its resume state; the buttons carry no native tooltip', async () => {
    let native = recordingSnapshot({ session_id: 's', started_at: new Date(Date.now() - 5_000).toISOString() });
    installStandInShell('widget', {
      recording_snapshot: () => native,
      pause_recording: () => {
        native = { ...native, state: 'paused' };
        return null;
      },
    });
    const user = userEvent.setup();
    render(<RecordingWidget />);
    const pause = await screen.findByRole('button', { name: 'השהיה' }, { timeout: 10_000 });
    expect(document.querySelectorAll('.widget-card [title]')).toHaveLength(0);

    await user.hover(pause);
    expect(await screen.findByRole('tooltip')).toHaveTextContent('השהיה');
    await user.click(pause);
    await screen.findByRole('button', { name: 'המשך' });
    expect(screen.getByRole('tooltip')).toHaveTextContent('המשך');

    await user.unhover(pause);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
