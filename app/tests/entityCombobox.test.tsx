import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { ApiError } from '../src/lib/apiError';
import { Modal } from '../src/components/ui/Modal';

const apiMock = vi.hoisted(() => ({ listEntities: vi.fn(), createEntity: vi.fn() }));
vi.mock('../src/api', () => ({ api: apiMock }));

import { EntityCombobox, normalizeName, pickerRows, type EntityOption } from '../src/screens/recording/EntityCombobox';

const entity = (id: string, name: string): EntityOption => ({ id, name });
const DANA = entity('e-dana', 'Dana Levi');
const ACME = entity('e-acme', 'אקמה בע"מ');

const labels = (text: string, list: EntityOption[]) =>
  pickerRows(text, list).map((r) => (r.kind === 'entity' ? r.entity.name : r.kind === 'create' ? `+${r.name}` : '∅'));

describe('pickerRows', () => {
  it.each([
    ['an empty text lists none and every entity', '', ['∅', 'Dana Levi', 'אקמה בע"מ']],
    ['a known name with stray spaces and other case finds it and offers no create', '  dana   LEVI ', ['Dana Levi']],
    ['a partial match lists the matches, then create with the trimmed text', ' dan ', ['Dana Levi', '+dan']],
    ['the first letters of the none label keep the none row on top', 'ללא', ['∅', '+ללא']],
    ['no match offers only create', 'יוסי', ['+יוסי']],
  ])('%s', (_name, text, expected) => {
    expect(labels(text, [DANA, ACME])).toStrictEqual(expected);
  });

  it('lists at most 40 of 50 matching entities', () => {
    const many = Array.from({ length: 50 }, (_, i) => entity(`e-${i}`, `לקוח ${i}`));
    const rows = pickerRows('לקוח', many);
    expect(rows.filter((r) => r.kind === 'entity')).toHaveLength(40);
    expect(rows.at(-1)).toStrictEqual({ kind: 'create', name: 'לקוח' });
  });

  it('normalizes white space and case only', () => {
    expect(normalizeName('\tDana \n  LEVI ')).toBe('dana levi');
  });
});

function Harness({ initial = '', entities = [DANA, ACME], onDialogClose = () => {} }: {
  initial?: string;
  entities?: EntityOption[];
  onDialogClose?: () => void;
}) {
  const [value, setValue] = useState(initial);
  return (
    <Modal open title="התחלת תיעוד" onClose={onDialogClose}>
      <form onSubmit={(e) => { e.preventDefault(); throw new Error('the form must not submit'); }}>
        <EntityCombobox id="entity" entities={entities} value={value} onChange={setValue} />
        <output data-testid="value">{value}</output>
      </form>
    </Modal>
  );
}

function renderPicker(props: Parameters<typeof Harness>[0] = {}) {
  const client = new QueryClient();
  const utils = render(
    <QueryClientProvider client={client}>
      <Harness {...props} />
    </QueryClientProvider>,
  );
  return { client, ...utils };
}

const field = () => screen.getByRole('combobox');
const value = () => screen.getByTestId('value').textContent;

beforeEach(() => {
  apiMock.listEntities.mockReset();
  apiMock.createEntity.mockReset();
});

describe('EntityCombobox', () => {
  it('chooses with the keyboard without submitting the form, and closed shows the chosen name', async () => {
    const user = userEvent.setup();
    renderPicker();
    await user.click(field());
    expect(field()).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getByRole('listbox', { name: 'שיוך לאדם או לחברה' })).toBeInTheDocument();
    await user.keyboard('{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}');
    expect(field()).toHaveAttribute('aria-activedescendant', 'entity-row-2');
    await user.keyboard('{ArrowUp}{Enter}');
    expect(value()).toBe('e-dana');
    expect(field()).toHaveAttribute('aria-expanded', 'false');
    expect(field()).toHaveValue('Dana Levi');
  });

  it('typing away from the chosen name clears the choice at once', async () => {
    const user = userEvent.setup();
    renderPicker({ initial: 'e-dana' });
    expect(field()).toHaveValue('Dana Levi');
    await user.click(field());
    await user.type(field(), 'x');
    expect(value()).toBe('');
    expect(screen.getAllByRole('option').at(-1)).toHaveTextContent("יצירת 'Dana Levix'");
  });

  it('Escape closes only the list and puts the chosen name back; the dialog stays open', async () => {
    const user = userEvent.setup();
    const closed = vi.fn();
    renderPicker({ initial: 'e-acme', onDialogClose: closed });
    await user.click(field());
    await user.clear(field());
    await user.type(field(), 'zz');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).not.toBeInTheDocument();
    expect(closed).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(field()).toHaveValue('');
    await user.keyboard('{Escape}');
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it('creates a missing person inline, marks the list stale and selects it', async () => {
    const user = userEvent.setup();
    let created!: (e: EntityOption) => void;
    apiMock.createEntity.mockReturnValue(new Promise((r) => (created = r)));
    const { client } = renderPicker();
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    await user.click(field());
    await user.type(field(), '  רונית כהן ');
    await user.click(screen.getByRole('option', { name: "יצירת 'רונית כהן'" }));
    expect(apiMock.createEntity).toHaveBeenCalledWith({ type: 'person', name: 'רונית כהן' });
    expect(field()).toBeDisabled();
    created(entity('e-new', 'רונית כהן'));
    await waitFor(() => expect(value()).toBe('e-new'));
    expect(field()).toHaveValue('רונית כהן');
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ['entities'] });
  });

  it('a name another client took a moment ago selects that entity and refreshes the cached list', async () => {
    const user = userEvent.setup();
    apiMock.createEntity.mockRejectedValue(new ApiError({ code: 'conflict', status: 409, retryable: false }));
    const fresh = [DANA, ACME, entity('e-other', 'Ronit Cohen')];
    apiMock.listEntities.mockResolvedValue(fresh);
    const { client } = renderPicker();
    await user.click(field());
    await user.type(field(), 'ronit  cohen{Enter}');
    await waitFor(() => expect(value()).toBe('e-other'));
    expect(field()).toHaveValue('Ronit Cohen');
    expect(client.getQueryData(['entities'])).toStrictEqual(fresh);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it.each([
    ['any other failure', new ApiError({ code: 'validation_error', status: 422, retryable: false }), []],
    ['a conflict whose name is not in the fresh list', new ApiError({ code: 'conflict', status: 409, retryable: false }), [DANA]],
  ])('%s shows the failure under the field and selects nothing', async (_name, failure, fresh) => {
    const user = userEvent.setup();
    apiMock.createEntity.mockRejectedValue(failure);
    apiMock.listEntities.mockResolvedValue(fresh);
    renderPicker();
    await user.click(field());
    await user.type(field(), 'חדש{Enter}');
    expect(await screen.findByRole('alert')).toHaveTextContent('לא הצלחנו ליצור את האדם או החברה. נסו שוב.');
    expect(value()).toBe('');
    await user.type(field(), 'ה');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it.each([
    ['Escape', async (user: ReturnType<typeof userEvent.setup>) => user.keyboard('{Escape}')],
    ['Tab', async (user: ReturnType<typeof userEvent.setup>) => user.tab()],
    ['a press outside the picker', async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByTestId('value'))],
  ])('after a failed create, closing the list by %s leaves the chosen name and no failure, also when it opens again', async (_name, close) => {
    const user = userEvent.setup();
    apiMock.createEntity.mockRejectedValue(new ApiError({ code: 'validation_error', status: 422, retryable: false }));
    renderPicker({ initial: 'e-dana' });
    await user.click(field());
    await user.clear(field());
    await user.type(field(), 'חדש{Enter}');
    expect(await screen.findByRole('alert')).toBeInTheDocument();
    await close(user);
    expect(screen.queryByRole('listbox')).not.toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(field()).toHaveValue('');
    await user.click(field());
    expect(screen.getByRole('listbox')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('a create that fails after the list was closed shows no failure under the closed field', async () => {
    const user = userEvent.setup();
    let fail!: (e: unknown) => void;
    apiMock.createEntity.mockReturnValue(new Promise((_r, reject) => (fail = reject)));
    renderPicker({ initial: 'e-acme' });
    await user.click(field());
    await user.clear(field());
    await user.type(field(), 'חדש{Enter}');
    await user.click(screen.getByTestId('value'));
    expect(screen.queryByRole('listbox')).not.toBeInTheDocument();
    fail(new ApiError({ code: 'internal_error', status: 500, retryable: true }));
    await waitFor(() => expect(field()).toBeEnabled());
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(field()).toHaveValue('');
  });
});
