// The field that assigns a new recording to a person or company. It filters the entity list as the
// user types, offers to create a missing name inline, and, when another client created the same
// name a moment earlier, selects that entity instead of failing.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { ChevronDown, Loader2 } from 'lucide-react';
import { he, interpolate } from '@tovelin/shared-config';
import { api } from '../../api';
import { isApiError } from '../../lib/apiError';
import { queryKeys } from '../../lib/meetingQueries';

export const MAX_ENTITY_ROWS = 40;

export interface EntityOption {
  id: string;
  name: string;
}

/** Trimmed, inner white space collapsed to one space, lower case in the Hebrew locale. */
export function normalizeName(name: string): string {
  return name.trim().replace(/\s+/g, ' ').toLocaleLowerCase('he-IL');
}

export type PickerRow =
  | { kind: 'none' }
  | { kind: 'entity'; entity: EntityOption }
  | { kind: 'create'; name: string };

/** The rows the list shows for a text: none, the matching entities (at most 40), then create. */
export function pickerRows(text: string, entities: readonly EntityOption[]): PickerRow[] {
  const wanted = normalizeName(text);
  const rows: PickerRow[] = [];
  if (wanted === '' || normalizeName(he.recording.noEntity).includes(wanted)) rows.push({ kind: 'none' });
  const matches = entities.filter((e) => normalizeName(e.name).includes(wanted)).slice(0, MAX_ENTITY_ROWS);
  for (const entity of matches) rows.push({ kind: 'entity', entity });
  if (wanted !== '' && !entities.some((e) => normalizeName(e.name) === wanted)) {
    rows.push({ kind: 'create', name: text.trim() });
  }
  return rows;
}

export interface EntityComboboxProps {
  id: string;
  entities: readonly EntityOption[];
  value: string;
  onChange: (entityId: string) => void;
  disabled?: boolean;
}

export function EntityCombobox({ id, entities, value, onChange, disabled = false }: EntityComboboxProps) {
  const queryClient = useQueryClient();
  const listId = `${id}-list`;
  const errorId = useId();
  const rootRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [highlight, setHighlight] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const openRef = useRef(open);
  openRef.current = open;
  // A just-created entity may not be in the list until it is fetched again.
  const [created, setCreated] = useState<EntityOption | null>(null);

  const selected = useMemo(
    () => entities.find((e) => e.id === value) ?? (created && created.id === value ? created : null),
    [entities, value, created],
  );
  const selectedName = selected?.name ?? '';
  const selectedNameRef = useRef(selectedName);
  selectedNameRef.current = selectedName;
  const rows = useMemo(() => pickerRows(text, entities), [text, entities]);
  const locked = disabled || creating;

  // The highlight goes back to the first row whenever the text changes or the list opens or closes.
  useEffect(() => setHighlight(0), [text, open]);

  // A closed field shows the chosen name only: a failure belongs to the list it was raised in.
  useEffect(() => {
    if (!open) setError(null);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const item = listRef.current?.querySelector<HTMLElement>(`[data-row="${highlight}"]`);
    item?.scrollIntoView?.({ block: 'nearest' });
  }, [open, highlight]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (rootRef.current && e.target instanceof Node && rootRef.current.contains(e.target)) return;
      setOpen(false);
      setText(selectedNameRef.current);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  const select = (entity: EntityOption | null) => {
    onChange(entity?.id ?? '');
    setText(entity?.name ?? '');
    setOpen(false);
    setError(null);
  };

  const create = async (name: string) => {
    if (creating || name === '') return;
    setCreating(true);
    try {
      const entity = await api.createEntity({ type: 'person', name });
      void queryClient.invalidateQueries({ queryKey: queryKeys.entities() });
      setCreated(entity);
      select(entity);
    } catch (e) {
      let existing: EntityOption | undefined;
      if (isApiError(e) && e.code === 'conflict') {
        try {
          const list = await api.listEntities();
          queryClient.setQueryData(queryKeys.entities(), list);
          existing = list.find((x) => normalizeName(x.name) === normalizeName(name));
        } catch {
          existing = undefined;
        }
      }
      if (existing) {
        setCreated(existing);
        select(existing);
      } else if (openRef.current) {
        setError(he.recording.entityCreateFailed);
      }
    } finally {
      setCreating(false);
    }
  };

  const choose = (row: PickerRow | undefined) => {
    if (!row) return;
    if (row.kind === 'none') select(null);
    else if (row.kind === 'entity') select(row.entity);
    else void create(row.name);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    switch (e.key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        e.preventDefault();
        if (!open) {
          setOpen(true);
          return;
        }
        const step = e.key === 'ArrowDown' ? 1 : -1;
        setHighlight((h) => Math.min(rows.length - 1, Math.max(0, h + step)));
        return;
      }
      case 'Enter':
        if (!open) return;
        e.preventDefault();
        choose(rows[highlight]);
        return;
      case 'Escape':
        if (!open) return;
        // The list closes; the dialog around the picker stays open.
        e.preventDefault();
        e.stopPropagation();
        e.nativeEvent.stopImmediatePropagation();
        setOpen(false);
        setText(selectedName);
        return;
      case 'Tab':
        setOpen(false);
        setText(selectedName);
        return;
    }
  };

  const onType = (next: string) => {
    setText(next);
    setOpen(true);
    setError(null);
    if (selected && normalizeName(next) !== normalizeName(selected.name)) onChange('');
  };

  const activeId = open && rows.length > 0 ? `${id}-row-${highlight}` : undefined;

  return (
    <div className="entity-combobox" ref={rootRef}>
      <div className="entity-combobox-field">
        <input
          ref={inputRef}
          id={id}
          className="control entity-combobox-input"
          type="text"
          role="combobox"
          aria-expanded={open}
          aria-autocomplete="list"
          aria-controls={listId}
          aria-activedescendant={activeId}
          aria-describedby={open && error ? errorId : undefined}
          autoComplete="off"
          placeholder={he.recording.entityPlaceholder}
          value={open ? text : selectedName}
          disabled={locked}
          onFocus={() => {
            if (text === '') setText(selectedName);
            setOpen(true);
          }}
          onClick={() => setOpen(true)}
          onChange={(e) => onType(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <button
          type="button"
          className="icon-btn icon-btn-neutral entity-combobox-toggle"
          tabIndex={-1}
          aria-label={open ? he.common.close : he.common.open}
          title={open ? he.common.close : he.common.open}
          disabled={locked}
          onMouseDown={(e) => {
            e.preventDefault();
            if (open) {
              setOpen(false);
              setText(selectedName);
            } else {
              inputRef.current?.focus();
              setOpen(true);
            }
          }}
        >
          {creating ? <Loader2 size={18} className="spin" aria-hidden="true" /> : <ChevronDown size={18} aria-hidden="true" />}
        </button>
      </div>
      {open ? (
        <ul ref={listRef} id={listId} role="listbox" aria-label={he.recording.entity} className="entity-combobox-list">
          {rows.map((row, i) => {
            const chosen = row.kind === 'none' ? value === '' : row.kind === 'entity' && row.entity.id === value;
            const label =
              row.kind === 'none'
                ? he.recording.noEntity
                : row.kind === 'entity'
                  ? row.entity.name
                  : interpolate(he.recording.entityCreate, { name: row.name });
            return (
              <li
                key={row.kind === 'entity' ? row.entity.id : row.kind}
                id={`${id}-row-${i}`}
                data-row={i}
                role="option"
                aria-selected={chosen}
                className={[
                  'entity-combobox-option',
                  i === highlight ? 'entity-combobox-option-active' : '',
                  row.kind === 'create' ? 'entity-combobox-option-create' : '',
                ]
                  .filter(Boolean)
                  .join(' ')}
                onMouseEnter={() => setHighlight(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => choose(row)}
              >
                {label}
              </li>
            );
          })}
        </ul>
      ) : null}
      {open && error ? (
        <p id={errorId} className="field-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
