// One meeting: its header with rename, export and delete; for a ready meeting the summary,
// transcript and questions tabs over the docked local player.
import '../../../styles/meetings.css';
import { useRef, useState, type KeyboardEvent } from 'react';
import { Link, Navigate, useNavigate, useParams } from 'react-router';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { ArrowRight, Download, Pencil } from 'lucide-react';
import { formatDate, formatDurationHebrew, formatTime, he, interpolate } from '@tovelin/shared-config';
import { api } from '../../../api';
import { AudioPlayer, type SeekRequest } from '../../../audio/AudioPlayer';
import { Button, IconButton } from '../../../components/ui/Button';
import { Card, ErrorState, Spinner, StatusBadge } from '../../../components/ui/Display';
import { ltrNumbers } from '../../../components/ltrText';
import { ConfirmDialog } from '../../../components/ui/Modal';
import { OverflowMenu } from '../../../components/ui/OverflowMenu';
import { Toast } from '../../../components/ui/Toast';
import { isApiError } from '../../../lib/apiError';
import { isMeetingInFlight, queryKeys } from '../../../lib/meetingQueries';
import { meetingRoute } from '../../../lib/meetingRoute';
import { ProcessingBusyDialog } from '../MeetingOpenButton';
import { meetingTitle, sourceLabel } from '../meetingText';
import { QuestionsTab } from '../questions/QuestionsTab';
import { TranscriptTab } from '../transcript/TranscriptTab';
import { ExportDialog } from './ExportDialog';
import { RenameDialog } from './RenameDialog';
import { SummaryTab } from './SummaryTab';

export const DETAIL_TABS = ['summary', 'transcript', 'questions'] as const;
export type DetailTab = (typeof DETAIL_TABS)[number];

/** Tab keys in right-to-left: ArrowRight goes back, ArrowLeft forward, neither wraps. */
export function tabForKey(key: string, current: DetailTab): DetailTab | undefined {
  const i = DETAIL_TABS.indexOf(current);
  switch (key) {
    case 'ArrowRight':
      return DETAIL_TABS[Math.max(0, i - 1)];
    case 'ArrowLeft':
      return DETAIL_TABS[Math.min(DETAIL_TABS.length - 1, i + 1)];
    case 'Home':
      return DETAIL_TABS[0];
    case 'End':
      return DETAIL_TABS[DETAIL_TABS.length - 1];
    default:
      return undefined;
  }
}

function statusLabelOrNull(status: string): string | null {
  const labels = he.meetingStatus as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(labels, status) ? labels[status]! : null;
}

export function MeetingDetailScreen() {
  const { id = '' } = useParams();
  const navigate = useNavigate();
  const client = useQueryClient();
  const meeting = useQuery({ queryKey: queryKeys.meeting(id), queryFn: () => api.getMeeting(id) });
  const [tab, setTab] = useState<DetailTab>('summary');
  const [currentTime, setCurrentTime] = useState(0);
  const [seekRequest, setSeekRequest] = useState<SeekRequest | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [renameOpen, setRenameOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const tabRefs = useRef(new Map<DetailTab, HTMLButtonElement>());

  const remove = useMutation({
    mutationFn: () => api.deleteMeeting(id),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: queryKeys.meetings() });
      navigate('/meetings');
    },
  });

  if (meeting.isPending) return <Spinner />;
  if (meeting.isError) {
    if (isApiError(meeting.error) && meeting.error.code === 'not_found')
      return <ErrorState title={he.meetingDetail.notFound} body={he.errors.routeNotFoundBody} />;
    return <ErrorState onRetry={() => void meeting.refetch()} />;
  }

  const m = meeting.data;
  if (isMeetingInFlight(m.status))
    return <ProcessingBusyDialog open meetingId={m.id} onClose={() => navigate('/meetings')} />;
  if (m.status === 'failed') return <Navigate to={meetingRoute(m.id, m.status)} replace />;
  const ready = m.status === 'ready';

  // Each request has its own nonce, so the same position twice still moves the playhead.
  const seek = (seconds: number) => setSeekRequest((prev) => ({ seconds, nonce: (prev?.nonce ?? 0) + 1 }));
  const selectTab = (next: DetailTab) => {
    setTab(next);
    tabRefs.current.get(next)?.focus();
  };
  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    const next = tabForKey(e.key, tab);
    if (next === undefined) return;
    e.preventDefault();
    selectTab(next);
  };

  const meta = [
    m.started_at ? `${formatDate(m.started_at)} ${formatTime(m.started_at)}` : null,
    formatDurationHebrew(m.duration_seconds),
    sourceLabel(m.source),
  ].filter((x): x is string => x !== null);
  const label = statusLabelOrNull(m.status);

  return (
    <div className={['screen', 'meeting-detail', ready ? 'meeting-detail-ready' : ''].filter(Boolean).join(' ')}>
      <Link to="/meetings" className="back-link">
        <ArrowRight size={18} aria-hidden="true" /> {he.meetingDetail.backToMeetings}
      </Link>
      <header className="detail-header">
        <div className="detail-header-text">
          <div className="detail-title-row">
            <h1 className="page-title">{meetingTitle(m.title)}</h1>
            <IconButton label={he.meetingDetail.rename} onClick={() => setRenameOpen(true)}>
              <Pencil size={18} aria-hidden="true" />
            </IconButton>
          </div>
          <p className="detail-meta">
            <span>{ltrNumbers(meta.join(' · '))}</span> <StatusBadge status={m.status} />
          </p>
        </div>
        <div className="page-header-actions">
          <Button variant="secondary" icon={<Download size={18} />} disabled={!ready} onClick={() => setExportOpen(true)}>
            {he.common.export}
          </Button>
          <OverflowMenu
            label={he.meetingDetail.moreActions}
            items={[
              { label: he.meetingDetail.rename, action: () => setRenameOpen(true) },
              { label: he.meetingDetail.deleteConfirm, destructive: true, separatorBefore: true, action: () => setDeleteOpen(true) },
            ]}
          />
        </div>
      </header>

      {ready ? (
        <>
          <div role="tablist" aria-label={he.meetingDetail.tabsLabel} className="tabs">
            {DETAIL_TABS.map((t) => (
              <button
                key={t}
                ref={(el) => {
                  if (el) tabRefs.current.set(t, el);
                  else tabRefs.current.delete(t);
                }}
                type="button"
                role="tab"
                id={`detail-tab-${t}`}
                aria-selected={tab === t}
                aria-controls={`detail-panel-${t}`}
                tabIndex={tab === t ? 0 : -1}
                className={['tab', tab === t ? 'tab-selected' : ''].filter(Boolean).join(' ')}
                onClick={() => setTab(t)}
                onKeyDown={onTabKey}
              >
                {he.meetingDetail.tabs[t]}
              </button>
            ))}
          </div>
          <div role="tabpanel" id={`detail-panel-${tab}`} aria-labelledby={`detail-tab-${tab}`} className={`tab-panel tab-panel-${tab}`}>
            {tab === 'summary' ? <SummaryTab meetingId={m.id} onToast={setToast} /> : null}
            {tab === 'transcript' ? <TranscriptTab meetingId={m.id} currentTime={currentTime} onSeek={seek} /> : null}
            {tab === 'questions' ? (
              <QuestionsTab
                meetingId={m.id}
                durationSeconds={m.duration_seconds}
                onOpenSource={(startMs) => {
                  setTab('transcript');
                  seek(startMs / 1000);
                }}
              />
            ) : null}
          </div>
          <div className="player-dock">
            <AudioPlayer
              meetingId={m.id}
              durationSeconds={m.duration_seconds}
              onTimeUpdate={setCurrentTime}
              seekRequest={seekRequest}
            />
          </div>
        </>
      ) : (
        <Card>
          <h2 className="card-title">{he.meetingDetail.notReadyTitle}</h2>
          <p>{label !== null ? interpolate(he.meetingDetail.notReadyStatusBody, { status: label }) : he.meetingDetail.notReadyBody}</p>
          <Button variant="secondary" onClick={() => navigate(`/processing/${m.id}`)}>
            {he.processing.title}
          </Button>
        </Card>
      )}

      <RenameDialog open={renameOpen} meetingId={m.id} title={m.title} onClose={() => setRenameOpen(false)} />
      <ExportDialog
        open={exportOpen}
        meetingId={m.id}
        onClose={() => setExportOpen(false)}
        onSaved={() => setToast(he.meetingDetail.exportSaved)}
      />
      <ConfirmDialog
        open={deleteOpen}
        title={he.meetingDetail.deleteTitle}
        body={he.meetingDetail.deleteBody}
        confirmLabel={he.meetingDetail.deleteConfirm}
        destructive
        busy={remove.isPending}
        onConfirm={() => {
          if (!remove.isPending) remove.mutate();
        }}
        onCancel={() => setDeleteOpen(false)}
      />
      <div className="toast-raised">
        <Toast message={toast} onDismiss={() => setToast(null)} />
      </div>
    </div>
  );
}
