// People and companies: the list with create, rename, merge and delete.
import '../../styles/meetings.css';
import { useEffect, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Plus } from 'lucide-react';
import { formatDate, he, interpolate } from '@tovelin/shared-config';
import type { Entity, EntityType } from '@tovelin/shared-types';
import { api } from '../../api';
import { Button } from '../../components/ui/Button';
import { EmptyState, ErrorState, Ltr, PageHeader, Spinner } from '../../components/ui/Display';
import { ltrNumbers } from '../../components/ltrText';
import { Field } from '../../components/ui/Field';
import { Select, TextInput } from '../../components/ui/Inputs';
import { ConfirmDialog } from '../../components/ui/Modal';
import { OverflowMenu } from '../../components/ui/OverflowMenu';
import { Toast } from '../../components/ui/Toast';
import { queryKeys } from '../../lib/meetingQueries';
import { FormDialog, useFocusOnOpen } from '../meetings/FormDialog';
import { TextWith } from '../meetings/TextWith';
import { createErrorText, entityTypeLabel, mergeTargets } from './entityRules';

function CreateDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const [type, setType] = useState<EntityType>('person');
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const input = useFocusOnOpen<HTMLInputElement>(open);
  const create = useMutation({
    mutationFn: () => api.createEntity({ type, name: name.trim() }),
    onSuccess: () => {
      setName('');
      setError(null);
      void client.invalidateQueries({ queryKey: queryKeys.entities() });
      onClose();
    },
    onError: (e) => setError(createErrorText(e, type)),
  });
  return (
    <FormDialog
      open={open}
      className="entity-dialog"
      title={he.entities.create}
      submitLabel={he.common.create}
      canSubmit={name.trim() !== ''}
      busy={create.isPending}
      onClose={onClose}
      onSubmit={() => create.mutate()}
    >
      <Field label={he.entities.type}>
        {(control) => (
          <Select
            {...control}
            options={[
              { value: 'person', label: he.common.person },
              { value: 'company', label: he.common.company },
            ]}
            value={type}
            onChange={(e) => setType(e.target.value as EntityType)}
          />
        )}
      </Field>
      <Field label={he.entities.name} required error={error ?? undefined}>
        {(control) => <TextInput {...control} ref={input} value={name} onChange={(e) => setName(e.target.value)} />}
      </Field>
    </FormDialog>
  );
}

function RenameEntityDialog({ entity, onClose, onSaved }: { entity: Entity | null; onClose: () => void; onSaved: () => void }) {
  const client = useQueryClient();
  const [name, setName] = useState('');
  const input = useFocusOnOpen<HTMLInputElement>(entity !== null);
  useEffect(() => {
    if (entity) setName(entity.name);
  }, [entity]);
  const rename = useMutation({
    mutationFn: (next: string) => api.updateEntity(entity!.id, { name: next }),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: queryKeys.entities() });
      onSaved();
      onClose();
    },
  });
  return (
    <FormDialog
      open={entity !== null}
      title={he.common.rename}
      submitLabel={he.common.save}
      canSubmit={name.trim() !== ''}
      busy={rename.isPending}
      onClose={onClose}
      onSubmit={() => rename.mutate(name.trim())}
    >
      <Field label={he.entities.name} required>
        {(control) => <TextInput {...control} ref={input} value={name} onChange={(e) => setName(e.target.value)} />}
      </Field>
    </FormDialog>
  );
}

function MergeDialog({
  source,
  entities,
  onClose,
  onSaved,
}: {
  source: Entity | null;
  entities: readonly Entity[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const client = useQueryClient();
  const [target, setTarget] = useState('');
  const targets = source ? mergeTargets(entities, source) : [];
  const chosen = targets.find((e) => e.id === target);
  const merge = useMutation({
    mutationFn: () => api.mergeEntities({ source_id: source!.id, target_id: target }),
    onSuccess: () => {
      setTarget('');
      void client.invalidateQueries({ queryKey: queryKeys.entities() });
      onSaved();
      onClose();
    },
  });
  return (
    <FormDialog
      open={source !== null}
      className="entity-dialog"
      title={he.entities.mergeTitle}
      submitLabel={he.entities.merge}
      canSubmit={chosen !== undefined}
      busy={merge.isPending}
      onClose={onClose}
      onSubmit={() => merge.mutate()}
    >
      <p className="modal-body-text">
        {interpolate(he.entities.mergeBody, { source: source?.name ?? '', target: chosen?.name ?? '…' })}
      </p>
      <Field label={he.entities.mergeTarget}>
        {(control) => (
          <Select
            {...control}
            options={[{ value: '', label: he.common.none }, ...targets.map((e) => ({ value: e.id, label: e.name }))]}
            value={chosen ? target : ''}
            onChange={(e) => setTarget(e.target.value)}
          />
        )}
      </Field>
    </FormDialog>
  );
}

function EntityRow({
  entity,
  canMerge,
  onRename,
  onMerge,
  onDelete,
}: {
  entity: Entity;
  canMerge: boolean;
  onRename: () => void;
  onMerge: () => void;
  onDelete: () => void;
}) {
  const navigate = useNavigate();
  return (
    <li className="entity-row">
      <Link to={`/entities/${entity.id}`} className="entity-link">
        <span className="entity-name">{entity.name}</span>
        <span className="entity-meta">
          <TextWith template={he.entities.meetingCount} values={{ count: <Ltr>{entity.meeting_count}</Ltr> }} />
          {entity.last_meeting_at ? ltrNumbers(` · ${he.entities.lastMeeting} ${formatDate(entity.last_meeting_at)}`) : null}
        </span>
      </Link>
      <span className="entity-type">{entityTypeLabel(entity.type)}</span>
      <OverflowMenu
        items={[
          { label: he.common.open, action: () => navigate(`/entities/${entity.id}`) },
          { label: he.common.rename, action: onRename },
          { label: he.entities.merge, disabled: !canMerge, action: onMerge },
          { label: he.common.delete, destructive: true, action: onDelete },
        ]}
      />
    </li>
  );
}

export function EntitiesScreen() {
  const client = useQueryClient();
  const list = useQuery({ queryKey: queryKeys.entities(), queryFn: () => api.listEntities() });
  const [createOpen, setCreateOpen] = useState(false);
  const [renaming, setRenaming] = useState<Entity | null>(null);
  const [merging, setMerging] = useState<Entity | null>(null);
  const [deleting, setDeleting] = useState<Entity | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const remove = useMutation({
    mutationFn: (id: string) => api.deleteEntity(id),
    onSuccess: () => {
      setDeleting(null);
      void client.invalidateQueries({ queryKey: queryKeys.entities() });
    },
  });

  const createButton = (
    <Button icon={<Plus size={20} />} onClick={() => setCreateOpen(true)}>
      {he.entities.create}
    </Button>
  );
  const entities = list.data ?? [];
  let body;
  if (list.isPending) body = <Spinner />;
  else if (list.isError) body = <ErrorState onRetry={() => void list.refetch()} />;
  else if (entities.length === 0) body = <EmptyState title={he.entities.emptyTitle} body={he.entities.emptyBody} action={createButton} />;
  else
    body = (
      <ul className="entity-list">
        {entities.map((e) => (
          <EntityRow
            key={e.id}
            entity={e}
            canMerge={entities.length >= 2}
            onRename={() => setRenaming(e)}
            onMerge={() => setMerging(e)}
            onDelete={() => setDeleting(e)}
          />
        ))}
      </ul>
    );

  return (
    <div className="screen entities-screen">
      <PageHeader title={he.entities.title} subtitle={he.entities.subtitle} actions={createButton} />
      {body}
      <CreateDialog open={createOpen} onClose={() => setCreateOpen(false)} />
      <RenameEntityDialog entity={renaming} onClose={() => setRenaming(null)} onSaved={() => setToast(he.common.saved)} />
      <MergeDialog source={merging} entities={entities} onClose={() => setMerging(null)} onSaved={() => setToast(he.common.saved)} />
      <ConfirmDialog
        open={deleting !== null}
        title={he.entities.deleteTitle}
        body={he.entities.deleteBody}
        confirmLabel={he.common.delete}
        destructive
        busy={remove.isPending}
        onConfirm={() => {
          if (deleting && !remove.isPending) remove.mutate(deleting.id);
        }}
        onCancel={() => setDeleting(null)}
      />
      <Toast message={toast} onDismiss={() => setToast(null)} />
    </div>
  );
}
