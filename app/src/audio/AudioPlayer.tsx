// The meeting's player, docked under the meeting detail. It plays the microphone channel from this
// computer: the chunks are decrypted by the native side and laid on one timeline in one WAV in
// memory. The play state follows the media element's own events, so a refused play() never shows
// as playing, and a play the element accepted shows as preparing until its clock runs; the chosen
// speed survives a reload of the audio.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { Pause, Play, RotateCcw, RotateCw } from 'lucide-react';
import { formatDuration, he } from '@tovelin/shared-config';
import { Banner, LiveRegion, Ltr } from '../components/ui/Display';
import { Button } from '../components/ui/Button';
import { bridge, isDesktop, type ChunkRow } from '../lib/bridge';
import { debugLog } from '../lib/debug';
import { assembleChunksToWavUrl, type AssembleOptions } from './audioAssemble';
import './player.css';

export const PLAYBACK_SPEEDS = [0.75, 1, 1.25, 1.5, 2] as const;
export const SKIP_SECONDS = 10;
export const SLIDER_STEP = 0.05;
/**
 * The waits before each new load of a source the element could not read; after the last the
 * player counts the audio as not loaded. The web view's media pipeline reads the WAV in ranges
 * while it finds its type, and on a busy machine it has been seen to parse bytes of an earlier
 * range as the file's start and refuse the sound file, several times in a row; a later load of
 * the same source reads it afresh.
 */
export const SOURCE_RELOAD_DELAYS_MS = [0, 1000, 2000, 4000, 8000] as const;

/** A request to move the playhead; a new nonce repeats a request for the same time. */
export interface SeekRequest {
  seconds: number;
  nonce: number;
}

export interface AudioPlayerProps {
  meetingId: string;
  durationSeconds: number;
  onTimeUpdate?: (seconds: number) => void;
  seekRequest?: SeekRequest | null;
  /** For tests: how chunks are decoded and turned into a URL. */
  assembleOptions?: AssembleOptions;
  /** For tests: the waits before each new load of a refused source. */
  reloadDelaysMs?: readonly number[];
}

/** The rows to play: the microphone channel in sequence order; the system channel is not played. */
export function playableChunks(rows: readonly ChunkRow[]): ChunkRow[] {
  return rows.filter((r) => r.channel === 'microphone').sort((a, b) => a.sequence - b.sequence);
}

export function AudioPlayer({
  meetingId,
  durationSeconds,
  onTimeUpdate,
  seekRequest,
  assembleOptions,
  reloadDelaysMs = SOURCE_RELOAD_DELAYS_MS,
}: AudioPlayerProps) {
  const audioRef = useRef<HTMLAudioElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [total, setTotal] = useState(durationSeconds);
  const [playing, setPlaying] = useState(false);
  // Asked to play and accepted, not yet sounding: the element reports `play` (and the web view's
  // pipeline even `playing`) before the first sample leaves for the speakers; only its clock
  // moving says the audio runs.
  const [starting, setStarting] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [position, setPosition] = useState(0);
  const [loading, setLoading] = useState(true);
  const [missing, setMissing] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [reload, setReload] = useState(0);
  const [announcement, setAnnouncement] = useState('');
  const scrubbing = useRef(false);
  const pendingSeek = useRef<number | null>(null);
  /** The element's time at its `playing` event while starting; null before it. */
  const startedAt = useRef<number | null>(null);
  /** Whether the element has run since its source last loaded. */
  const sounded = useRef(false);
  /** Loading again before a first play: the element's clock reads 0 until its metadata is back. */
  const reloading = useRef(false);
  /** The loads of the current source that ended in an error before its metadata, since it last had it. */
  const sourceFailures = useRef(0);
  const reloadTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const urlRef = useRef<string | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const onTimeRef = useRef(onTimeUpdate);
  onTimeRef.current = onTimeUpdate;
  const optionsRef = useRef(assembleOptions);
  optionsRef.current = assembleOptions;

  const cancelReload = () => {
    if (reloadTimer.current !== null) clearTimeout(reloadTimer.current);
    reloadTimer.current = null;
  };

  // Loading: again for another meeting, duration or a retry; leaving releases the URL.
  useEffect(() => {
    let current = true;
    if (!isDesktop()) {
      setMissing(true);
      setLoading(false);
      return;
    }
    setLoading(true);
    setMissing(false);
    setAnnouncement(he.player.preparing);
    (async () => {
      try {
        const chunks = playableChunks(await bridge.localAudioForMeeting(meetingId));
        if (chunks.length === 0) {
          if (current) setMissing(true);
          return;
        }
        const assembled = await assembleChunksToWavUrl((id) => bridge.readChunk(id), chunks, optionsRef.current);
        if (!current) {
          URL.revokeObjectURL(assembled.url);
          return;
        }
        if (urlRef.current) URL.revokeObjectURL(urlRef.current);
        urlRef.current = assembled.url;
        sourceFailures.current = 0;
        cancelReload();
        setUrl(assembled.url);
        setTotal(assembled.duration > 0 ? assembled.duration : durationSeconds);
        setPosition(0);
      } catch {
        if (current) setMissing(true);
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [meetingId, durationSeconds, reload]);

  useEffect(
    () => () => {
      cancelReload();
      if (urlRef.current) URL.revokeObjectURL(urlRef.current);
      urlRef.current = null;
    },
    [],
  );

  const elementDuration = () => {
    const d = audioRef.current?.duration;
    return d !== undefined && Number.isFinite(d) && d > 0 ? d : undefined;
  };

  const seek = useCallback(
    (seconds: number) => {
      const audio = audioRef.current;
      const limit = elementDuration() ?? total;
      const target = Math.max(0, Math.min(limit, seconds));
      if (audio) audio.currentTime = target;
      setPosition(target);
      onTimeRef.current?.(target);
    },
    [total],
  );

  // A request from the screen moves the playhead each time, once the audio is there.
  useEffect(() => {
    if (!seekRequest) return;
    if (url && !loading && audioRef.current && audioRef.current.readyState >= 1) seek(seekRequest.seconds);
    else pendingSeek.current = seekRequest.seconds;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seekRequest?.nonce, seekRequest?.seconds]);

  useEffect(() => {
    if (!menuOpen) return;
    const onPointer = (e: PointerEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setMenuOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen]);

  const onLoadedMetadata = () => {
    const audio = audioRef.current;
    if (!audio) return;
    reloading.current = false;
    sourceFailures.current = 0;
    audio.defaultPlaybackRate = speed;
    audio.playbackRate = speed;
    const d = elementDuration();
    if (d !== undefined) setTotal(d);
    if (pendingSeek.current !== null) {
      const s = pendingSeek.current;
      pendingSeek.current = null;
      seek(s);
    }
  };

  const togglePlay = () => {
    const audio = audioRef.current;
    if (!audio) return;
    if (playing || starting) {
      audio.pause();
    } else {
      // The web view's media pipeline opens its sound stream when it first prerolls and starts
      // that stream's clock then: the first play after a load began with as much silence as the
      // audio had sat loaded (seconds, for a person reading the screen first). Loading the source
      // again right before that first play opens the stream at the press; the position is kept.
      // Later plays, after a pause, start at once.
      if (!sounded.current && audio.readyState >= 1) {
        const at = audio.currentTime;
        reloading.current = true;
        audio.load();
        if (at > 0) {
          audio.currentTime = at; // the start position of the new load
          pendingSeek.current ??= at;
        }
      }
      // A refusal (no user gesture, no source) leaves the state as the element reports it.
      void Promise.resolve(audio.play()).catch(() => {});
    }
  };

  const chooseSpeed = (value: number) => {
    setSpeed(value);
    const audio = audioRef.current;
    if (audio) {
      audio.defaultPlaybackRate = value;
      audio.playbackRate = value;
    }
    setMenuOpen(false);
  };

  const stopped = () => {
    startedAt.current = null;
    reloading.current = false;
    setStarting(false);
    setPlaying(false);
  };

  // An element that could not read its source before its metadata loads it again, and after its
  // last try the player says the audio could not be loaded, with its retry; an error once the
  // audio was there stops playback and leaves the player as it is.
  const onMediaError = () => {
    stopped();
    const audio = audioRef.current;
    if (!audio || audio.readyState >= HTMLMediaElement.HAVE_METADATA) return;
    const code = audio.error?.code ?? null;
    const wait = reloadDelaysMs[sourceFailures.current];
    sourceFailures.current += 1;
    if (wait !== undefined) {
      debugLog('player_source_reload', { attempt: sourceFailures.current, code, waitMs: wait });
      cancelReload();
      reloadTimer.current = setTimeout(() => {
        reloadTimer.current = null;
        audioRef.current?.load();
      }, wait);
      return;
    }
    debugLog('player_source_failed', { attempts: sourceFailures.current, code });
    setMissing(true);
  };

  const onTimeUpdateEvent = () => {
    if (!audioRef.current) return;
    const t = audioRef.current.currentTime;
    if (starting && startedAt.current !== null && t !== startedAt.current) {
      startedAt.current = null;
      sounded.current = true;
      setStarting(false);
      setPlaying(true);
      setAnnouncement(he.player.play);
    }
    if (scrubbing.current || reloading.current) return;
    setPosition(t);
    onTimeRef.current?.(t);
  };

  const endScrub = (e: ReactPointerEvent<HTMLInputElement>) => {
    if (!scrubbing.current) return;
    scrubbing.current = false;
    seek(Number((e.target as HTMLInputElement).value));
  };

  if (loading) {
    return (
      <div className="audio-player audio-player-loading" aria-busy="true">
        <span className="skeleton audio-player-skeleton-button" />
        <span className="skeleton audio-player-skeleton-bar" />
        <span className="audio-player-note">{he.player.preparing}</span>
        <LiveRegion message={announcement} />
      </div>
    );
  }

  if (missing) {
    return (
      <div className="audio-player audio-player-missing">
        <Banner
          tone="info"
          text={`${he.player.audioMissingTitle} ${he.player.audioMissingBody}`}
          action={
            <Button variant="secondary" onClick={() => setReload((n) => n + 1)}>
              {he.player.retryLoad}
            </Button>
          }
        />
      </div>
    );
  }

  const sliderMax = Math.max(0.1, total);
  return (
    <div className={starting ? 'audio-player audio-player-starting' : 'audio-player'} aria-busy={starting || undefined}>
      <audio
        ref={audioRef}
        src={url ?? undefined}
        preload="auto"
        onLoadedMetadata={onLoadedMetadata}
        onTimeUpdate={onTimeUpdateEvent}
        onPlay={() => {
          startedAt.current = null;
          setPlaying(false);
          setStarting(true);
          setAnnouncement(he.player.preparing);
        }}
        onPlaying={() => {
          startedAt.current = audioRef.current?.currentTime ?? 0;
        }}
        onSeeked={() => {
          // a seek moves the clock without running it
          if (startedAt.current !== null) startedAt.current = audioRef.current?.currentTime ?? 0;
        }}
        onLoadStart={() => {
          sounded.current = false;
        }}
        onPause={() => {
          stopped();
          setAnnouncement(he.player.pause);
        }}
        onEnded={stopped}
        onError={onMediaError}
      />
      {/* While starting, the button stops the start. */}
      <button
        type="button"
        className={starting ? 'audio-player-play audio-player-play-starting' : 'audio-player-play'}
        aria-label={playing || starting ? he.player.pause : he.player.play}
        aria-busy={starting || undefined}
        onClick={togglePlay}
      >
        {starting ? (
          <span className="audio-player-starting-mark" aria-hidden="true" />
        ) : playing ? (
          <Pause aria-hidden="true" />
        ) : (
          <Play aria-hidden="true" />
        )}
      </button>
      <button
        type="button"
        className="audio-player-skip"
        aria-label={he.player.back10}
        title={he.player.back10}
        onClick={() => seek(Math.max(0, position - SKIP_SECONDS))}
      >
        <RotateCcw aria-hidden="true" />
      </button>
      <button
        type="button"
        className="audio-player-skip"
        aria-label={he.player.forward10}
        title={he.player.forward10}
        onClick={() => seek(Math.min(total, position + SKIP_SECONDS))}
      >
        <RotateCw aria-hidden="true" />
      </button>
      <span className="audio-player-time">
        <Ltr>
          {formatDuration(Math.min(total, position))} / {formatDuration(total)}
        </Ltr>
      </span>
      {starting ? <span className="audio-player-note">{he.player.preparing}</span> : null}
      <input
        type="range"
        dir="ltr"
        className="audio-player-slider"
        aria-label={he.player.progress}
        min={0}
        max={sliderMax}
        step={SLIDER_STEP}
        value={Math.min(total, position)}
        onPointerDown={() => {
          scrubbing.current = true;
        }}
        onPointerUp={endScrub}
        onPointerCancel={endScrub}
        onChange={(e) => {
          const value = Number(e.target.value);
          if (scrubbing.current) setPosition(value);
          else seek(value);
        }}
      />
      <div className="audio-player-speed" ref={menuRef}>
        <button
          type="button"
          className="audio-player-speed-button"
          aria-label={he.player.speed}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((o) => !o)}
        >
          <Ltr>{`${speed}x`}</Ltr>
        </button>
        {menuOpen ? (
          <div className="audio-player-speed-menu" role="menu" aria-label={he.player.speed}>
            {PLAYBACK_SPEEDS.map((s) => (
              <button
                key={s}
                type="button"
                role="menuitemradio"
                aria-checked={s === speed}
                className="audio-player-speed-item"
                onClick={() => chooseSpeed(s)}
              >
                <Ltr>{`${s}x`}</Ltr>
              </button>
            ))}
          </div>
        ) : null}
      </div>
      <LiveRegion message={announcement} />
    </div>
  );
}
