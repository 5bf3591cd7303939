import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { he } from '@tovelin/shared-config';
import { AudioPlayer, type SeekRequest } from '../src/audio/AudioPlayer';
import type { AudioDecoder } from '../src/audio/audioAssemble';
import type { ChunkRow } from '../src/lib/bridge';
import { installStandInShell, type StandIn } from './support/standInShell';

const row = (channel: string, sequence: number): ChunkRow => ({
  id: `${channel}-${sequence}`,
  session_id: 's',
  channel,
  path: '/x',
  sha256: 'h',
  state: 'verified',
  sequence,
  start_monotonic_ns: sequence * 8e9,
  sample_count: 128_000,
  duration_ms: 8000,
  size_bytes: 1,
});

// Every chunk decodes to 8 s of silence at 16 kHz; the decoder records the order it was asked in.
let decodedIds: string[];
const decoder = (): AudioDecoder => ({
  decode: async (bytes) => {
    decodedIds.push(new TextDecoder().decode(bytes));
    const data = new Float32Array(128_000);
    return { numberOfChannels: 1, length: data.length, sampleRate: 16_000, duration: 8, getChannelData: () => data };
  },
  close: () => {},
});

let urls: string[];
let revoked: string[];
let stand: StandIn;
let playRefused: boolean;

function installShell(rows: ChunkRow[], opts: { gate?: Promise<void> } = {}) {
  stand = installStandInShell('main', {
    local_audio_for_meeting: async () => {
      await opts.gate;
      return rows;
    },
    read_chunk: (args) => Buffer.from(String(args!.chunkId)).toString('base64'),
  });
}

const assembleOptions = { createDecoder: decoder, createUrl: () => `blob:${urls.push('') && urls.length}` };

function audioElement(): HTMLAudioElement {
  return document.querySelector('audio')!;
}

// jsdom has no media pipeline: give the element a duration and a ready state, and say it loaded.
function loadMetadata(duration: number) {
  const audio = audioElement();
  Object.defineProperty(audio, 'duration', { configurable: true, value: duration });
  Object.defineProperty(audio, 'readyState', { configurable: true, value: 1 });
  fireEvent(audio, new Event('loadedmetadata'));
}

beforeEach(() => {
  decodedIds = [];
  urls = [];
  revoked = [];
  playRefused = false;
  // jsdom has no object URLs
  URL.revokeObjectURL = (u: string) => {
    revoked.push(u);
  };
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    if (playRefused) return Promise.reject(new DOMException('not allowed', 'NotAllowedError'));
    this.dispatchEvent(new Event('play'));
    return Promise.resolve();
  });
  // A load empties the element as the web view does: no metadata, the clock at 0.
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(function (this: HTMLMediaElement) {
    Object.defineProperty(this, 'readyState', { configurable: true, value: 0 });
    this.currentTime = 0;
  });
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    this.dispatchEvent(new Event('pause'));
  });
});
afterEach(() => vi.restoreAllMocks());

describe('AudioPlayer', () => {
  it('plays the microphone chunks in sequence order and nothing of the system channel', async () => {
    installShell([row('microphone', 2), row('system', 0), row('microphone', 0), row('system', 1), row('microphone', 1)]);
    render(<AudioPlayer meetingId="m" durationSeconds={30} assembleOptions={assembleOptions} />);
    expect(screen.getAllByText(he.player.preparing).length).toBeGreaterThan(0);
    await screen.findByRole('button', { name: he.player.play });
    expect(decodedIds).toEqual(['microphone-0', 'microphone-1', 'microphone-2']);
    expect(stand.commands('local_audio_for_meeting')[0]!.args).toEqual({ meetingId: 'm' });
    // the total is the assembled length, not the meeting's duration
    expect(screen.getByText('0:00 / 0:24')).toBeInTheDocument();
  });

  it.each([
    ['only system chunks', () => installShell([row('system', 0)])],
    ['a failing command', () => installStandInShell('main', { local_audio_for_meeting: () => Promise.reject({ code: 'database_failure' }) })],
    ['no desktop shell', () => {}],
  ])('with %s shows the missing banner, whose retry loads again', async (_name, install) => {
    install();
    render(<AudioPlayer meetingId="m" durationSeconds={30} assembleOptions={assembleOptions} />);
    expect(await screen.findByText(`${he.player.audioMissingTitle} ${he.player.audioMissingBody}`)).toBeInTheDocument();
    installShell([row('microphone', 0)]);
    await userEvent.click(screen.getByRole('button', { name: he.player.retryLoad }));
    await screen.findByRole('button', { name: he.player.play });
  });

  it('shows playing only when the element plays: a refused play stays on play', async () => {
    installShell([row('microphone', 0)]);
    render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} />);
    const play = await screen.findByRole('button', { name: he.player.play });
    playRefused = true;
    await userEvent.click(play);
    expect(screen.getByRole('button', { name: he.player.play })).toBeInTheDocument();
    playRefused = false;
    await userEvent.click(play);
    await userEvent.click(screen.getByRole('button', { name: he.player.pause }));
    expect(screen.getByRole('button', { name: he.player.play })).toBeInTheDocument();
    fireEvent(audioElement(), new Event('play'));
    expect(screen.getByRole('button', { name: he.player.pause })).toBeInTheDocument();
    fireEvent(audioElement(), new Event('ended'));
    expect(screen.getByRole('button', { name: he.player.play })).toBeInTheDocument();
  });

  // The web view reports `play` at once and `playing` before any sound; the element's clock moves
  // only once the audio runs.
  it('an accepted play shows the preparing state until the element runs, and stopping it ends the state', async () => {
    installShell([row('microphone', 0)]);
    const { container } = render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} />);
    await userEvent.click(await screen.findByRole('button', { name: he.player.play }));
    loadMetadata(8);
    const audio = audioElement();
    const player = container.querySelector('.audio-player')!;
    const preparing = () => {
      expect(player).toHaveAttribute('aria-busy', 'true');
      expect(player.querySelector('.audio-player-note')).toHaveTextContent(he.player.preparing);
      expect(player.querySelector('[aria-live]')).toHaveTextContent(he.player.preparing);
      const button = screen.getByRole('button', { name: he.player.pause });
      expect(button).toHaveAttribute('aria-busy', 'true');
      expect(button.querySelector('svg')).toBeNull(); // neither the play nor the pause icon
    };
    preparing();
    fireEvent(audio, new Event('playing'));
    preparing();
    fireEvent(audio, new Event('timeupdate')); // the clock still where it started
    preparing();
    expect(screen.getByText('0:00 / 0:08')).toBeInTheDocument();

    audio.currentTime = 0.26;
    fireEvent(audio, new Event('timeupdate'));
    expect(player).not.toHaveAttribute('aria-busy');
    expect(player.querySelector('.audio-player-note')).toBeNull();
    expect(player.querySelector('[aria-live]')).toHaveTextContent(he.player.play);
    const running = screen.getByRole('button', { name: he.player.pause });
    expect(running).not.toHaveAttribute('aria-busy');
    expect(running.querySelector('svg')).not.toBeNull();

    // Pressed while it starts, the button stops the start; so do an end and an error.
    await userEvent.click(running);
    for (const end of ['pause', 'ended', 'error']) {
      await userEvent.click(screen.getByRole('button', { name: he.player.play }));
      preparing();
      if (end === 'pause') await userEvent.click(screen.getByRole('button', { name: he.player.pause }));
      else fireEvent(audio, new Event(end));
      expect(player).not.toHaveAttribute('aria-busy');
      expect(player.querySelector('.audio-player-note')).toBeNull();
      expect(screen.getByRole('button', { name: he.player.play })).not.toHaveAttribute('aria-busy');
    }
  });

  // The web view's pipeline has refused a good WAV now and then under load (it parsed bytes of
  // another range as the file's start); a new load of the same source reads it afresh.
  it('an element that cannot read its source loads it again, and after its last try shows the missing banner', async () => {
    installShell([row('microphone', 0)]);
    const delays = [0, 5, 10];
    render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} reloadDelaysMs={delays} />);
    await screen.findByRole('button', { name: he.player.play });
    const load = vi.mocked(HTMLMediaElement.prototype.load);
    // A load that the element refuses: emptied, as a new load leaves it, then the error.
    const failLoad = () => {
      Object.defineProperty(audioElement(), 'readyState', { configurable: true, value: 0 });
      fireEvent(audioElement(), new Event('error'));
    };
    const refuse = async (loadsAfter: number) => {
      failLoad();
      await waitFor(() => expect(load).toHaveBeenCalledTimes(loadsAfter));
    };
    // One refusal, then the metadata: the player plays on the same audio.
    await refuse(1);
    loadMetadata(8);
    expect(screen.getByText('0:00 / 0:08')).toBeInTheDocument();
    // An error once the audio was there stops playback and loads nothing.
    fireEvent(audioElement(), new Event('error'));
    expect(load).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: he.player.play })).toBeInTheDocument();
    // Every try refused: a load after each wait, then the banner, whose retry assembles the audio again.
    for (let i = 0; i < delays.length; i++) await refuse(2 + i);
    failLoad();
    expect(await screen.findByText(`${he.player.audioMissingTitle} ${he.player.audioMissingBody}`)).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: he.player.retryLoad }));
    await screen.findByRole('button', { name: he.player.play });
    expect(urls).toHaveLength(2);
    await refuse(delays.length + 2); // the new audio has its own tries
    expect(screen.getByRole('button', { name: he.player.play })).toBeInTheDocument();
  });

  it('the first play after a load loads the source again, keeping its position; a play after it ran does not', async () => {
    installShell([row('microphone', 0), row('microphone', 1)]);
    render(<AudioPlayer meetingId="m" durationSeconds={16} assembleOptions={assembleOptions} />);
    await screen.findByRole('button', { name: he.player.play });
    loadMetadata(16);
    const audio = audioElement();
    const load = vi.mocked(HTMLMediaElement.prototype.load);
    fireEvent.change(screen.getByRole('slider', { name: he.player.progress }), { target: { value: '5' } });
    await userEvent.click(screen.getByRole('button', { name: he.player.play }));
    expect(load).toHaveBeenCalledTimes(1);
    expect(audio.currentTime).toBe(5);
    fireEvent(audio, new Event('timeupdate')); // as the emptied element may report
    expect(screen.getByText('0:05 / 0:16')).toBeInTheDocument();
    audio.currentTime = 0; // a web view without a start position for a load
    loadMetadata(16);
    expect(audio.currentTime).toBe(5);

    fireEvent(audio, new Event('playing'));
    audio.currentTime = 5.3;
    fireEvent(audio, new Event('timeupdate'));
    await userEvent.click(screen.getByRole('button', { name: he.player.pause }));
    await userEvent.click(screen.getByRole('button', { name: he.player.play }));
    expect(load).toHaveBeenCalledTimes(1);
    expect(screen.getByText('0:05 / 0:16')).toBeInTheDocument();
  });

  it('skips clamp to the ends and every seek is reported', async () => {
    installShell([row('microphone', 0), row('microphone', 1)]);
    const onTime = vi.fn();
    render(<AudioPlayer meetingId="m" durationSeconds={16} onTimeUpdate={onTime} assembleOptions={assembleOptions} />);
    await screen.findByRole('button', { name: he.player.play });
    loadMetadata(16);
    fireEvent.change(screen.getByRole('slider', { name: he.player.progress }), { target: { value: '4' } });
    await userEvent.click(screen.getByRole('button', { name: he.player.back10 }));
    expect(audioElement().currentTime).toBe(0);
    fireEvent.change(screen.getByRole('slider', { name: he.player.progress }), { target: { value: '11' } });
    await userEvent.click(screen.getByRole('button', { name: he.player.forward10 }));
    expect(audioElement().currentTime).toBe(16);
    expect(onTime.mock.calls.map((c) => c[0])).toEqual([4, 0, 11, 16]);
  });

  it('a seek request waits for the audio, and the same time asked again moves the playhead again', async () => {
    installShell([row('microphone', 0), row('microphone', 1)]);
    const { rerender } = render(
      <AudioPlayer meetingId="m" durationSeconds={16} seekRequest={{ seconds: 12, nonce: 1 }} assembleOptions={assembleOptions} />,
    );
    await screen.findByRole('button', { name: he.player.play });
    loadMetadata(16);
    expect(audioElement().currentTime).toBe(12);
    audioElement().currentTime = 14; // playback moved on
    const again: SeekRequest = { seconds: 12, nonce: 2 };
    rerender(<AudioPlayer meetingId="m" durationSeconds={16} seekRequest={again} assembleOptions={assembleOptions} />);
    expect(audioElement().currentTime).toBe(12);
  });

  it('keeps the chosen speed when the audio reloads', async () => {
    installShell([row('microphone', 0)]);
    const { rerender } = render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} />);
    await screen.findByRole('button', { name: he.player.play });
    await userEvent.click(screen.getByRole('button', { name: he.player.speed }));
    const items = screen.getAllByRole('menuitemradio');
    expect(items.map((i) => i.textContent)).toEqual(['0.75x', '1x', '1.25x', '1.5x', '2x']);
    expect(items[1]).toHaveAttribute('aria-checked', 'true');
    await userEvent.click(items[3]!);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(audioElement().playbackRate).toBe(1.5);

    rerender(<AudioPlayer meetingId="m" durationSeconds={9} assembleOptions={assembleOptions} />);
    await screen.findByRole('button', { name: he.player.play });
    loadMetadata(8);
    expect(audioElement().playbackRate).toBe(1.5);
    expect(screen.getByRole('button', { name: he.player.speed })).toHaveTextContent('1.5x');
    expect(revoked).toEqual(['blob:1']); // the first audio was released when the second took its place
  });

  it('the speed menu closes on Escape and on a press outside it', async () => {
    installShell([row('microphone', 0)]);
    render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} />);
    await screen.findByRole('button', { name: he.player.play });
    await userEvent.click(screen.getByRole('button', { name: he.player.speed }));
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: he.player.speed }));
    await userEvent.click(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('releases the audio of a load that was abandoned, and its own when it goes', async () => {
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    installShell([row('microphone', 0)], { gate });
    const { unmount } = render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} />);
    unmount();
    await act(async () => open());
    await waitFor(() => expect(urls).toHaveLength(1));
    await waitFor(() => expect(revoked).toEqual(['blob:1']));

    installShell([row('microphone', 0)]);
    const second = render(<AudioPlayer meetingId="m" durationSeconds={8} assembleOptions={assembleOptions} />);
    await screen.findByRole('button', { name: he.player.play });
    second.unmount();
    expect(revoked).toEqual(['blob:1', 'blob:2']);
  });
});
