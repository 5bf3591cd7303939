// Home: the two ways to add a meeting and the six most recent meetings.
import '../../styles/meetings.css';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { useQuery } from '@tanstack/react-query';
import { Mic, Upload } from 'lucide-react';
import { formatDurationHebrew, formatRelativeDay, he } from '@tovelin/shared-config';
import type { MeetingSummary } from '@tovelin/shared-types';
import { api } from '../../api';
import { Button } from '../../components/ui/Button';
import { EmptyState, ErrorState, PageHeader, Spinner, StatusBadge } from '../../components/ui/Display';
import { meetingsListRefetchInterval, queryKeys } from '../../lib/meetingQueries';
import { ltrNumbers } from '../../components/ltrText';
import { MeetingOpenButton } from '../meetings/MeetingOpenButton';
import { meetingTitle } from '../meetings/meetingText';
import { HOME_LIMIT } from '../meetings/listRules';
import { StartDialog, useRecordingActive } from './startRecording';

function RecentRow({ meeting }: { meeting: MeetingSummary }) {
  return (
    <li>
      <MeetingOpenButton meetingId={meeting.id} status={meeting.status} className="recent-row">
        <span className="recent-row-main">
          <span className="recent-row-title">{meetingTitle(meeting.title)}</span>
          <span className="recent-row-meta">
            <span>{meeting.entity?.name ?? he.common.none}</span>
            <span aria-hidden="true"> · </span>
            <span>{ltrNumbers(formatRelativeDay(meeting.started_at, he.common.today, he.common.yesterday))}</span>
          </span>
        </span>
        <span className="recent-row-end">
          <span className="recent-row-duration">{ltrNumbers(formatDurationHebrew(meeting.duration_seconds))}</span>
          <StatusBadge status={meeting.status} />
        </span>
      </MeetingOpenButton>
    </li>
  );
}

export function HomeScreen() {
  const navigate = useNavigate();
  const recordingActive = useRecordingActive();
  const [startOpen, setStartOpen] = useState(false);
  const recent = useQuery({
    queryKey: queryKeys.recentMeetings(),
    queryFn: () => api.listMeetings({ limit: HOME_LIMIT }),
    refetchInterval: meetingsListRefetchInterval,
  });
  const startButton = (
    <Button icon={<Mic size={20} />} disabled={recordingActive} onClick={() => setStartOpen(true)}>
      {he.home.startRecording}
    </Button>
  );

  let body;
  if (recent.isPending) body = <Spinner />;
  else if (recent.isError) body = <ErrorState onRetry={() => void recent.refetch()} />;
  else if (recent.data.items.length === 0)
    body = <EmptyState title={he.home.emptyTitle} body={he.home.emptyBody} action={startButton} />;
  else
    body = (
      <ul className="recent-list">
        {recent.data.items.map((m) => (
          <RecentRow key={m.id} meeting={m} />
        ))}
      </ul>
    );

  return (
    <div className="screen home-screen">
      <PageHeader title={he.home.title} subtitle={he.home.subtitle} />
      <div className="home-actions">
        {startButton}
        <Button variant="secondary" icon={<Upload size={20} />} onClick={() => navigate('/import')}>
          {he.home.importRecording}
        </Button>
      </div>
      <section className="home-recent" aria-labelledby="home-recent-title">
        <div className="section-head">
          <h2 className="section-title" id="home-recent-title">
            {he.home.recent}
          </h2>
          <Link to="/meetings" className="text-link">
            {he.home.seeAll}
          </Link>
        </div>
        {body}
      </section>
      <StartDialog open={startOpen} onClose={() => setStartOpen(false)} />
    </div>
  );
}
