// The transcript with its speakers: search, the segment under the playhead, seeking from any
// segment, correcting a segment's text and renaming a speaker.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { ChevronDown, ChevronUp, Pencil, Users, X } from 'lucide-react';
import { formatTimestamp, he, interpolate } from '@tovelin/shared-config';
import type { Speaker, TranscriptSegment } from '@tovelin/shared-types';
import { api } from '../../../api';
import { Button, IconButton } from '../../../components/ui/Button';
import { EmptyState, ErrorState, Ltr } from '../../../components/ui/Display';
import { withLtr } from '../../../components/ltrText';
import { TextArea, TextInput } from '../../../components/ui/Inputs';
import { queryKeys } from '../../../lib/meetingQueries';
import { useEditDraft } from '../FormDialog';
import { segmentAtTime, stepMatch, transcriptMatches } from './transcriptSearch';
import { SpeakerRenameDialog } from './SpeakerRenameDialog';

const SPEAKER_TOKENS = new Set(['speaker-1', 'speaker-2', 'speaker-3', 'speaker-4', 'speaker-5', 'speaker-6', 'speaker-7', 'speaker-8']);

export function speakerColor(token: string | undefined): string {
  return `var(--color-${token !== undefined && SPEAKER_TOKENS.has(token) ? token : 'speaker-1'})`;
}

function Dot({ token }: { token: string | undefined }) {
  return <span className="speaker-dot" aria-hidden="true" style={{ background: speakerColor(token) }} />;
}

function SegmentRow({
  meetingId,
  segment,
  speaker,
  playing,
  current,
  matched,
  editing,
  onEdit,
  onEditEnd,
  onSeek,
  rowRef,
}: {
  meetingId: string;
  segment: TranscriptSegment;
  speaker: Speaker | undefined;
  playing: boolean;
  current: boolean;
  matched: boolean;
  editing: boolean;
  onEdit: () => void;
  onEditEnd: () => void;
  onSeek: (seconds: number) => void;
  rowRef?: (el: HTMLLIElement | null) => void;
}) {
  const client = useQueryClient();
  const [draft, setDraft] = useState(segment.text);
  const area = useEditDraft<HTMLTextAreaElement>(editing, segment.text, setDraft);
  const save = useMutation({
    mutationFn: (text: string) => api.updateSegment(meetingId, segment.id, { edited_text: text }),
    onSuccess: () => {
      onEditEnd();
      void client.invalidateQueries({ queryKey: queryKeys.transcript(meetingId) });
    },
  });
  const time = formatTimestamp(segment.start_ms);
  const seek = () => onSeek(segment.start_ms / 1000);
  const classes = [
    'segment',
    playing ? 'segment-playing' : '',
    current ? 'segment-match-current' : matched ? 'segment-match' : '',
  ]
    .filter(Boolean)
    .join(' ');

  return (
    <li ref={rowRef} className={classes} data-segment-id={segment.id}>
      <div className="segment-head">
        <Dot token={speaker?.color_token} />
        <span className="segment-speaker">{speaker?.display_name ?? '—'}</span>
        <button type="button" className="segment-time" aria-label={`${he.transcript.playFromHere} ${time}`} onClick={seek}>
          <Ltr>{time}</Ltr>
        </button>
        {segment.is_user_edited ? <span className="segment-edited">{he.transcript.editedBadge}</span> : null}
        <IconButton label={he.common.edit} className="segment-edit" onClick={onEdit} disabled={editing}>
          <Pencil size={16} aria-hidden="true" />
        </IconButton>
      </div>
      {editing ? (
        <div className="segment-editor">
          <TextArea ref={area} rows={3} aria-label={he.transcript.editSegment} value={draft} onChange={(e) => setDraft(e.target.value)} />
          <div className="segment-editor-actions">
            <Button busy={save.isPending} onClick={() => save.mutate(draft)}>
              {he.common.save}
            </Button>
            <Button variant="secondary" disabled={save.isPending} onClick={onEditEnd}>
              {he.common.cancel}
            </Button>
          </div>
        </div>
      ) : (
        <button type="button" className="segment-text" onClick={seek}>
          {segment.text}
        </button>
      )}
    </li>
  );
}

export interface TranscriptTabProps {
  meetingId: string;
  currentTime: number;
  onSeek: (seconds: number) => void;
}

export function TranscriptTab({ meetingId, currentTime, onSeek }: TranscriptTabProps) {
  const client = useQueryClient();
  const transcript = useQuery({ queryKey: queryKeys.transcript(meetingId), queryFn: () => api.transcript(meetingId) });
  const [search, setSearch] = useState('');
  const [matchIndex, setMatchIndex] = useState(0);
  const [editing, setEditing] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<Speaker | null>(null);
  const [renameError, setRenameError] = useState<string | null>(null);
  const [speakersOpen, setSpeakersOpen] = useState(false);
  const rows = useRef(new Map<string, HTMLLIElement>());

  const segments = transcript.data?.segments ?? [];
  const speakers = transcript.data?.speakers ?? [];
  const byId = useMemo(() => new Map(speakers.map((s) => [s.id, s])), [speakers]);
  const matches = useMemo(() => transcriptMatches(segments, search), [segments, search]);
  const matchSet = useMemo(() => new Set(matches), [matches]);
  const current = Math.min(matchIndex, Math.max(0, matches.length - 1));
  const currentMatch = matches[current];
  const playing = segmentAtTime(segments, currentTime)?.id;

  useEffect(() => {
    if (currentMatch === undefined) return;
    rows.current.get(currentMatch)?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest' });
  }, [currentMatch]);

  const rename = useMutation({
    mutationFn: ({ id, name }: { id: string; name: string }) => api.updateSpeaker(meetingId, id, { display_name: name }),
    onSuccess: () => {
      setRenaming(null);
      void client.invalidateQueries({ queryKey: queryKeys.transcript(meetingId) });
      void client.invalidateQueries({ queryKey: queryKeys.outputs(meetingId) });
    },
    onError: () => setRenameError(he.transcript.speakerNameSaveFailed),
  });

  if (transcript.isPending)
    return (
      <div className="transcript-tab" aria-busy="true">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="skeleton skeleton-line" />
        ))}
      </div>
    );
  if (transcript.isError) return <ErrorState title={he.transcript.empty} onRetry={() => void transcript.refetch()} />;
  if (segments.length === 0) return <EmptyState title={he.transcript.empty} body={he.meetingDetail.notReadyBody} />;

  const searching = search.trim() !== '';
  return (
    <div className="transcript-tab">
      <button
        type="button"
        className="speakers-toggle"
        aria-expanded={speakersOpen}
        onClick={() => setSpeakersOpen((o) => !o)}
      >
        <Users size={18} aria-hidden="true" /> {he.transcript.speakers}
      </button>
      <aside className={['speakers-panel', speakersOpen ? 'speakers-panel-open' : ''].filter(Boolean).join(' ')} aria-label={he.transcript.speakers}>
        <h3 className="speakers-title">{he.transcript.speakers}</h3>
        <ul className="speakers-list">
          {speakers.map((s) => (
            <li key={s.id} className="speaker-item">
              <Dot token={s.color_token} />
              <span className="speaker-name">{s.display_name}</span>
              <IconButton
                label={he.transcript.renameSpeaker}
                onClick={() => {
                  setRenameError(null);
                  setRenaming(s);
                }}
              >
                <Pencil size={16} aria-hidden="true" />
              </IconButton>
            </li>
          ))}
        </ul>
      </aside>
      <div className="transcript-main">
        <div className="transcript-search">
          <TextInput
            type="search"
            placeholder={he.transcript.searchPlaceholder}
            aria-label={he.transcript.searchPlaceholder}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setMatchIndex(0);
            }}
          />
          {searching ? (
            <>
              <span className="transcript-search-count" role="status">
                {matches.length > 0
                  ? withLtr(he.transcript.resultsCount, { current: current + 1, total: matches.length })
                  : he.transcript.noResults}
              </span>
              <IconButton
                label={he.transcript.prevResult}
                disabled={matches.length === 0}
                onClick={() => setMatchIndex(stepMatch(current, matches.length, -1))}
              >
                <ChevronUp size={18} aria-hidden="true" />
              </IconButton>
              <IconButton
                label={he.transcript.nextResult}
                disabled={matches.length === 0}
                onClick={() => setMatchIndex(stepMatch(current, matches.length, 1))}
              >
                <ChevronDown size={18} aria-hidden="true" />
              </IconButton>
              <IconButton
                label={he.transcript.clearSearch}
                onClick={() => {
                  setSearch('');
                  setMatchIndex(0);
                }}
              >
                <X size={18} aria-hidden="true" />
              </IconButton>
            </>
          ) : null}
        </div>
        <ol className="segment-list">
          {segments.map((seg) => (
            <SegmentRow
              key={seg.id}
              rowRef={(el) => {
                if (el) rows.current.set(seg.id, el);
                else rows.current.delete(seg.id);
              }}
              meetingId={meetingId}
              segment={seg}
              speaker={seg.speaker_id ? byId.get(seg.speaker_id) : undefined}
              playing={playing === seg.id}
              current={searching && currentMatch === seg.id}
              matched={searching && matchSet.has(seg.id)}
              editing={editing === seg.id}
              onEdit={() => setEditing(seg.id)}
              onEditEnd={() => setEditing(null)}
              onSeek={onSeek}
            />
          ))}
        </ol>
      </div>
      <SpeakerRenameDialog
        open={renaming !== null}
        currentName={renaming?.display_name ?? ''}
        saving={rename.isPending}
        error={renameError}
        onClose={() => setRenaming(null)}
        onClearError={() => setRenameError(null)}
        onSave={(name) => {
          if (renaming) rename.mutate({ id: renaming.id, name });
        }}
      />
    </div>
  );
}
