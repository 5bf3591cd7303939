// The meetings list: search, filters and sort, the table of up to 50 meetings, and delete. Inside
// the desktop shell the list is copied to the native meeting cache, which stands in when the
// service cannot be reached and no filter is set.
import '../../styles/meetings.css';
import { useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Mic, Upload } from 'lucide-react';
import { formatDate, formatDurationHebrew, he } from '@tovelin/shared-config';
import { MEETING_SOURCES, type MeetingSummary } from '@tovelin/shared-types';
import { api } from '../../api';
import { Button } from '../../components/ui/Button';
import { EmptyState, ErrorState, Ltr, PageHeader, Spinner, StatusBadge } from '../../components/ui/Display';
import { ltrNumbers } from '../../components/ltrText';
import { Select, TextInput } from '../../components/ui/Inputs';
import { ConfirmDialog } from '../../components/ui/Modal';
import { OverflowMenu } from '../../components/ui/OverflowMenu';
import { bridge, isDesktop } from '../../lib/bridge';
import { debugLog } from '../../lib/debug';
import { invalidateMeetings, meetingsListRefetchInterval, queryKeys, type MeetingListFilter } from '../../lib/meetingQueries';
import { StartDialog, useRecordingActive } from '../home/startRecording';
import { DATE_RANGES, DEFAULT_LIST_FILTER, LIST_SORTS, hasListFilter, resetListFilter } from './listRules';
import { fetchMeetingList } from './meetingCache';
import { MeetingOpenButton } from './MeetingOpenButton';
import { useSignedInUserId } from './signedInUser';
import { meetingTitle, sourceLabel } from './meetingText';
import { TextWith } from './TextWith';

const SORT_LABELS: Record<(typeof LIST_SORTS)[number], string> = {
  newest: he.meetings.filters.sortNewest,
  oldest: he.meetings.filters.sortOldest,
  longest: he.meetings.filters.sortLongest,
  title: he.meetings.filters.sortTitle,
};
const DATE_LABELS: Record<(typeof DATE_RANGES)[number], string> = {
  7: he.meetings.filters.date7,
  30: he.meetings.filters.date30,
  90: he.meetings.filters.date90,
};
const allOf = (word: string) => `${word}: ${he.common.all}`;

function MeetingRow({ meeting, onDelete }: { meeting: MeetingSummary; onDelete: () => void }) {
  const navigate = useNavigate();
  return (
    <div role="row" className="meetings-row">
      <MeetingOpenButton meetingId={meeting.id} status={meeting.status} className="meetings-row-open">
        <span className="meetings-cell meetings-cell-title">
          <span className="meetings-title">{meetingTitle(meeting.title)}</span>
          {meeting.is_recovered ? <span className="meetings-recovered">{he.meetings.recoveredBadge}</span> : null}
        </span>
        <span className="meetings-cell">{meeting.entity?.name ?? '—'}</span>
        <span className="meetings-cell">{ltrNumbers(formatDate(meeting.started_at))}</span>
        <span className="meetings-cell">{ltrNumbers(formatDurationHebrew(meeting.duration_seconds))}</span>
        <span className="meetings-cell">{sourceLabel(meeting.source)}</span>
        <span className="meetings-cell">
          <StatusBadge status={meeting.status} />
        </span>
      </MeetingOpenButton>
      <span role="cell" className="meetings-cell meetings-cell-actions">
        <OverflowMenu
          items={[
            { label: he.common.open, action: () => navigate(`/meetings/${meeting.id}`) },
            { label: he.common.delete, destructive: true, action: onDelete },
          ]}
        />
      </span>
    </div>
  );
}

export function MeetingsScreen() {
  const navigate = useNavigate();
  const client = useQueryClient();
  const recordingActive = useRecordingActive();
  const userId = useSignedInUserId();
  const [startOpen, setStartOpen] = useState(false);
  const [filter, setFilter] = useState<MeetingListFilter>(DEFAULT_LIST_FILTER);
  const [deleting, setDeleting] = useState<string | null>(null);
  const desktop = isDesktop();

  const list = useQuery({
    queryKey: queryKeys.meetingList(filter),
    queryFn: () =>
      fetchMeetingList(filter, {
        listMeetings: (query) => api.listMeetings(query),
        ...(desktop && userId !== '' ? { cache: { store: bridge, userId } } : {}),
        log: debugLog,
      }),
    refetchInterval: meetingsListRefetchInterval,
    placeholderData: keepPreviousData,
  });
  const entities = useQuery({ queryKey: queryKeys.entities(), queryFn: () => api.listEntities() });

  const remove = useMutation({
    mutationFn: (id: string) => api.deleteMeeting(id),
    onSuccess: (_data, id) => {
      setDeleting(null);
      invalidateMeetings(id, client);
    },
  });

  const set = (over: Partial<MeetingListFilter>) => setFilter((f) => ({ ...f, ...over }));
  const filtered = hasListFilter(filter);

  const sourceOptions = useMemo(
    () => [{ value: '', label: allOf(he.meetings.filters.source) }, ...MEETING_SOURCES.map((s) => ({ value: s, label: sourceLabel(s) }))],
    [],
  );
  const entityOptions = useMemo(
    () => [
      { value: '', label: allOf(he.meetings.filters.entity) },
      ...(entities.data ?? []).map((e) => ({ value: e.id, label: e.name })),
    ],
    [entities.data],
  );

  const startButton = (
    <Button icon={<Mic size={20} />} disabled={recordingActive} onClick={() => setStartOpen(true)}>
      {he.home.startRecording}
    </Button>
  );

  let body;
  if (list.isPending) body = <Spinner />;
  else if (list.isError) body = <ErrorState onRetry={() => void list.refetch()} />;
  else if (list.data.items.length === 0)
    body = filtered ? (
      <EmptyState title={he.meetings.emptyTitle} body={he.meetings.emptyBody} />
    ) : (
      <EmptyState title={he.home.emptyTitle} body={he.meetings.emptyFirstTime} action={startButton} />
    );
  else
    body = (
      <>
        <p className="meetings-count">
          <TextWith template={he.meetings.resultsCount} values={{ count: <Ltr>{list.data.total}</Ltr> }} />
        </p>
        <div className="meetings-table-wrap">
          <div role="table" className="meetings-table" aria-label={he.meetings.title}>
            <div role="row" className="meetings-row meetings-head">
              <span className="meetings-row-open meetings-head-cells">
                <span role="columnheader" className="meetings-cell">{he.meetings.columns.title}</span>
                <span role="columnheader" className="meetings-cell">{he.meetings.columns.entity}</span>
                <span role="columnheader" className="meetings-cell">{he.meetings.columns.date}</span>
                <span role="columnheader" className="meetings-cell">{he.meetings.columns.duration}</span>
                <span role="columnheader" className="meetings-cell">{he.meetings.columns.source}</span>
                <span role="columnheader" className="meetings-cell">{he.meetings.columns.status}</span>
              </span>
              <span role="columnheader" className="meetings-cell meetings-cell-actions">
                <span className="sr-only">{he.meetings.columns.actions}</span>
              </span>
            </div>
            {list.data.items.map((m) => (
              <MeetingRow key={m.id} meeting={m} onDelete={() => setDeleting(m.id)} />
            ))}
          </div>
        </div>
      </>
    );

  return (
    <div className="screen meetings-screen">
      <PageHeader
        title={he.meetings.title}
        actions={
          <>
            <Button variant="secondary" icon={<Upload size={20} />} onClick={() => navigate('/import')}>
              {he.home.importRecording}
            </Button>
            {startButton}
          </>
        }
      />
      <div className="meetings-filters">
        <TextInput
          type="search"
          className="meetings-search"
          placeholder={he.common.search}
          aria-label={he.common.search}
          value={filter.search}
          onChange={(e) => set({ search: e.target.value })}
        />
        <Select
          aria-label={he.meetings.filters.source}
          options={sourceOptions}
          value={filter.source}
          onChange={(e) => set({ source: e.target.value })}
        />
        <Select
          aria-label={he.meetings.filters.entity}
          options={entityOptions}
          value={filter.entityId}
          onChange={(e) => set({ entityId: e.target.value })}
        />
        <Select
          aria-label={he.meetings.filters.date}
          options={[
            { value: '', label: he.meetings.filters.dateAll },
            ...DATE_RANGES.map((d) => ({ value: String(d), label: DATE_LABELS[d] })),
          ]}
          value={filter.days === null ? '' : String(filter.days)}
          onChange={(e) => set({ days: e.target.value === '' ? null : Number(e.target.value) })}
        />
        <Select
          aria-label={he.common.sort}
          options={LIST_SORTS.map((s) => ({ value: s, label: SORT_LABELS[s] }))}
          value={filter.sort}
          onChange={(e) => set({ sort: e.target.value })}
        />
        {filtered ? (
          <Button variant="text" onClick={() => setFilter(resetListFilter)}>
            {he.meetings.filters.reset}
          </Button>
        ) : null}
      </div>
      {body}
      <ConfirmDialog
        open={deleting !== null}
        title={he.meetingDetail.deleteTitle}
        body={he.meetingDetail.deleteBody}
        confirmLabel={he.common.delete}
        destructive
        busy={remove.isPending}
        onConfirm={() => {
          if (deleting !== null && !remove.isPending) remove.mutate(deleting);
        }}
        onCancel={() => setDeleting(null)}
      />
      <StartDialog open={startOpen} onClose={() => setStartOpen(false)} />
    </div>
  );
}
