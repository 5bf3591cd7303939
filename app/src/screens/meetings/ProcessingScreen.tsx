// The processing screen: the service's real pipeline stages for one meeting, polled every 3 s
// until it is ready or failed, with the retry of a failed meeting.
import '../../styles/meetings.css';
import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Check } from 'lucide-react';
import { he } from '@tovelin/shared-config';
import { api } from '../../api';
import { Button } from '../../components/ui/Button';
import { Card, Ltr, PageHeader } from '../../components/ui/Display';
import { invalidateMeetings, queryKeys } from '../../lib/meetingQueries';
import { PROCESSING_STAGES, stageStates, statusPollInterval, type StageState } from './processingStages';

const STATE_WORDS: Record<StageState, string> = {
  done: he.processing.stepDone,
  active: he.processing.stepActive,
  waiting: he.processing.stepWaiting,
};

function statusText(status: string | undefined): string {
  const labels = he.meetingStatus as Record<string, string>;
  return status !== undefined && Object.prototype.hasOwnProperty.call(labels, status) ? labels[status]! : he.processing.body;
}

export function ProcessingScreen({ meetingId }: { meetingId: string }) {
  const navigate = useNavigate();
  const client = useQueryClient();
  const statusQuery = useQuery({
    queryKey: queryKeys.meetingStatus(meetingId),
    queryFn: () => api.meetingStatus(meetingId),
    refetchInterval: (query) => statusPollInterval(query.state.data?.status),
  });
  const answer = statusQuery.data;
  const status = answer?.status;

  // Home, the list and the detail screen follow every change; a meeting that became ready also
  // needs its outputs and transcript.
  const seen = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (status === undefined || status === seen.current) return;
    seen.current = status;
    invalidateMeetings(meetingId, client);
    if (status === 'ready') {
      void client.invalidateQueries({ queryKey: queryKeys.outputs(meetingId) });
      void client.invalidateQueries({ queryKey: queryKeys.transcript(meetingId) });
    }
  }, [status, meetingId, client]);

  const retry = useMutation({
    mutationFn: () => api.retryMeeting(meetingId),
    onSuccess: () => invalidateMeetings(meetingId, client),
  });

  const failed = status === 'failed';
  const ready = status === 'ready';
  const states = stageStates(status);

  return (
    <div className="screen processing-screen">
      <PageHeader
        title={failed ? he.processing.failedTitle : he.processing.title}
        subtitle={failed ? undefined : statusText(status)}
      />
      <Card>
        <ol className="stage-list">
          {PROCESSING_STAGES.map((stage, i) => {
            const state = states[i]!;
            return (
              <li key={stage} className={`stage-row stage-${state}`} data-state={state}>
                <span className="stage-mark" aria-hidden="true">
                  {state === 'done' ? <Check size={16} /> : i + 1}
                </span>
                <span className="stage-label">{he.processing.steps[stage]}</span>
                <span className="stage-state">{STATE_WORDS[state]}</span>
              </li>
            );
          })}
        </ol>
        {!ready && answer && answer.uploads_total > 0 ? (
          <p className="processing-uploads">
            {he.processing.steps.uploading}:{' '}
            <Ltr>
              {answer.uploads_verified}/{answer.uploads_total}
            </Ltr>
          </p>
        ) : null}
        {failed ? (
          <div className="processing-failed">
            <div className="danger-box" role="alert">
              {answer?.error_message_user ?? he.processing.errors.internal_error}
            </div>
            <div className="processing-actions">
              <Button busy={retry.isPending} onClick={() => retry.mutate()}>
                {he.common.retry}
              </Button>
              <Button variant="secondary" onClick={() => navigate('/meetings')}>
                {he.processing.keepRecording}
              </Button>
            </div>
          </div>
        ) : ready ? (
          <div className="processing-ready">
            <p>{he.processing.readyNotice}</p>
            <Button onClick={() => navigate(`/meetings/${meetingId}`)}>{he.processing.openMeeting}</Button>
          </div>
        ) : (
          <p className="processing-hint">{he.processing.closeHint}</p>
        )}
      </Card>
    </div>
  );
}
