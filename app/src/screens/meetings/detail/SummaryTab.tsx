// The meeting's summaries. Their text is shown as plain text with its line breaks, never rendered
// as markup: a summary is the service's output and may hold anything.
import { useState } from 'react';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Copy, Pencil } from 'lucide-react';
import { he } from '@tovelin/shared-config';
import type { MeetingOutput, RegenerateVariant } from '@tovelin/shared-types';
import { api } from '../../../api';
import { Button } from '../../../components/ui/Button';
import { Banner, Card, EmptyState, ErrorState } from '../../../components/ui/Display';
import { TextArea } from '../../../components/ui/Inputs';
import { OverflowMenu } from '../../../components/ui/OverflowMenu';
import { queryKeys } from '../../../lib/meetingQueries';
import { useEditDraft } from '../FormDialog';

const TITLES: Record<MeetingOutput['output_type'], string> = {
  short_summary: he.outputs.short_summary,
  key_points: he.outputs.key_points,
  follow_up_message: he.outputs.follow_up_message,
  next_steps: he.outputs.next_steps,
};

function SkeletonCard() {
  return (
    <Card className="output-card" as="div">
      <div className="skeleton skeleton-title" />
      <div className="skeleton skeleton-line" />
      <div className="skeleton skeleton-line" />
      <div className="skeleton skeleton-line short" />
    </Card>
  );
}

function OutputCard({
  meetingId,
  output,
  editing,
  onEdit,
  onEditEnd,
  onToast,
}: {
  meetingId: string;
  output: MeetingOutput;
  editing: boolean;
  onEdit: () => void;
  onEditEnd: () => void;
  onToast: (text: string) => void;
}) {
  const client = useQueryClient();
  const [draft, setDraft] = useState(output.content_markdown);
  const area = useEditDraft<HTMLTextAreaElement>(editing, output.content_markdown, setDraft);

  const save = useMutation({
    mutationFn: (text: string) => api.updateOutput(meetingId, output.id, { content_markdown: text }),
    onSuccess: () => {
      onEditEnd();
      void client.invalidateQueries({ queryKey: queryKeys.outputs(meetingId) });
    },
  });
  const regenerate = useMutation({
    mutationFn: (variant: RegenerateVariant) => api.regenerateOutput(meetingId, output.output_type, { variant }),
    onSuccess: () => void client.invalidateQueries({ queryKey: queryKeys.outputs(meetingId) }),
  });

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(output.content_markdown);
      onToast(he.common.copied);
    } catch {
      onToast(he.common.copyFailed);
    }
  };

  const stale = output.status === 'stale';
  return (
    <Card className="output-card" as="article">
      <div className="output-head">
        <h3 className="output-title">{TITLES[output.output_type] ?? output.output_type}</h3>
        {output.is_user_edited ? <span className="output-mark">{he.outputs.edited}</span> : null}
        {stale ? <span className="output-mark output-mark-warning">{he.outputs.stale}</span> : null}
        <span className="output-actions">
          <Button variant="text" icon={<Copy size={18} />} onClick={() => void copy()}>
            {he.common.copy}
          </Button>
          <Button variant="text" icon={<Pencil size={18} />} disabled={editing} onClick={onEdit}>
            {he.common.edit}
          </Button>
          <OverflowMenu
            label={he.outputs.regenerate}
            items={[
              { label: he.outputs.regenerate, disabled: regenerate.isPending, action: () => regenerate.mutate('same') },
              { label: he.outputs.shorter, disabled: regenerate.isPending, action: () => regenerate.mutate('shorter') },
              { label: he.outputs.longer, disabled: regenerate.isPending, action: () => regenerate.mutate('longer') },
            ]}
          />
        </span>
      </div>
      {editing ? (
        <div className="output-editor">
          <TextArea
            ref={area}
            rows={10}
            aria-label={TITLES[output.output_type]}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
          />
          <div className="output-editor-actions">
            <Button busy={save.isPending} onClick={() => save.mutate(draft)}>
              {he.outputs.saveEdit}
            </Button>
            <Button variant="secondary" disabled={save.isPending} onClick={onEditEnd}>
              {he.outputs.cancelEdit}
            </Button>
          </div>
        </div>
      ) : regenerate.isPending ? (
        <div className="output-regenerating" role="status" aria-label={he.outputs.regenerating}>
          <div className="skeleton skeleton-line" />
          <div className="skeleton skeleton-line" />
          <div className="skeleton skeleton-line short" />
        </div>
      ) : (
        <>
          <p className="output-body">{output.content_markdown !== '' ? output.content_markdown : he.outputs.empty}</p>
          {output.output_type === 'next_steps' ? <p className="output-note">{he.outputs.nextStepsNote}</p> : null}
        </>
      )}
    </Card>
  );
}

export function SummaryTab({ meetingId, onToast }: { meetingId: string; onToast: (text: string) => void }) {
  const client = useQueryClient();
  const [editing, setEditing] = useState<string | null>(null);
  const outputs = useQuery({ queryKey: queryKeys.outputs(meetingId), queryFn: () => api.outputs(meetingId) });
  const regenerateAll = useMutation({
    mutationFn: () => api.regenerateAll(meetingId),
    onSuccess: () => void client.invalidateQueries({ queryKey: queryKeys.outputs(meetingId) }),
  });

  if (outputs.isPending)
    return (
      <div className="summary-tab">
        <SkeletonCard />
        <SkeletonCard />
        <SkeletonCard />
      </div>
    );
  if (outputs.isError) return <ErrorState title={he.outputs.failed} onRetry={() => void outputs.refetch()} />;

  const { outputs: list, uncertainties } = outputs.data;
  return (
    <div className="summary-tab">
      {list.some((o) => o.status === 'stale') ? (
        <Banner
          tone="warning"
          text={he.outputs.staleHint}
          action={
            <Button variant="secondary" busy={regenerateAll.isPending} onClick={() => regenerateAll.mutate()}>
              {he.outputs.staleAction}
            </Button>
          }
        />
      ) : null}
      {list.length === 0 ? (
        <EmptyState title={he.outputs.empty} body={he.meetingDetail.notReadyBody} />
      ) : (
        list.map((o) => (
          <OutputCard
            key={o.id}
            meetingId={meetingId}
            output={o}
            editing={editing === o.id}
            onEdit={() => setEditing(o.id)}
            onEditEnd={() => setEditing(null)}
            onToast={onToast}
          />
        ))
      )}
      {uncertainties.length > 0 ? (
        <Card className="output-card">
          <h3 className="output-title">{he.outputs.uncertainties}</h3>
          <ul className="output-bullets">
            {uncertainties.map((u, i) => (
              <li key={i}>{u.text}</li>
            ))}
          </ul>
        </Card>
      ) : null}
    </div>
  );
}
