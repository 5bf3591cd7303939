// One person or company and the meetings assigned to it.
import '../../styles/meetings.css';
import { useParams } from 'react-router';
import { useQuery } from '@tanstack/react-query';
import { formatDate, he } from '@tovelin/shared-config';
import { api } from '../../api';
import { EmptyState, ErrorState, PageHeader, Spinner } from '../../components/ui/Display';
import { ltrNumbers } from '../../components/ltrText';
import { meetingsListRefetchInterval, queryKeys } from '../../lib/meetingQueries';
import { LIST_LIMIT } from '../meetings/listRules';
import { MeetingOpenButton } from '../meetings/MeetingOpenButton';
import { meetingTitle } from '../meetings/meetingText';

export function EntityDetailScreen() {
  const { id = '' } = useParams();
  const entities = useQuery({ queryKey: queryKeys.entity(id), queryFn: () => api.listEntities() });
  const meetings = useQuery({
    queryKey: queryKeys.entityMeetings(id),
    queryFn: () => api.listMeetings({ entity_id: id, limit: LIST_LIMIT }),
    refetchInterval: meetingsListRefetchInterval,
  });
  const entity = entities.data?.find((e) => e.id === id);

  let body;
  if (meetings.isPending) body = <Spinner />;
  // A failed read is not an empty list: it says so and offers the retry.
  else if (meetings.isError) body = <ErrorState onRetry={() => void meetings.refetch()} />;
  else if (meetings.data.items.length === 0) body = <EmptyState title={he.entities.noMeetings} body={he.home.emptyBody} />;
  else
    body = (
      <ul className="recent-list">
        {meetings.data.items.map((m) => (
          <li key={m.id}>
            <MeetingOpenButton meetingId={m.id} status={m.status} className="recent-row">
              <span className="recent-row-main">
                <span className="recent-row-title">{meetingTitle(m.title)}</span>
                <span className="recent-row-meta">{ltrNumbers(formatDate(m.started_at))}</span>
              </span>
            </MeetingOpenButton>
          </li>
        ))}
      </ul>
    );

  return (
    <div className="screen entity-detail">
      <PageHeader
        title={entity?.name ?? he.entities.title}
        subtitle={entity?.type === 'company' ? he.common.company : he.common.person}
      />
      {body}
    </div>
  );
}
