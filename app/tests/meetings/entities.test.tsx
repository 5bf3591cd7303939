import { afterEach, describe, expect, it, vi } from 'vitest';
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { api } from '../../src/api';
import { ApiError } from '../../src/lib/apiError';
import { EntitiesScreen } from '../../src/screens/entities/EntitiesScreen';
import { EntityDetailScreen } from '../../src/screens/entities/EntityDetailScreen';
import { entity, meeting } from './fixtures';
import { renderScreen } from './render';

afterEach(() => vi.restoreAllMocks());

const renderList = () => renderScreen([{ path: '/entities', element: <EntitiesScreen /> }], '/entities');

describe('the people and companies screen', () => {
  it.each([
    ['a name conflict', new ApiError({ code: 'conflict', status: 409, retryable: false }), 'כבר קיים חברה בשם הזה.'],
    ['any other failure', new ApiError({ code: 'offline', status: 0, retryable: true }), 'משהו השתבש. נסו שוב. אם זה חוזר, פנו אלינו.'],
  ])('names %s on create, and keeps the typed name for the next opening', async (_name, error, text) => {
    vi.spyOn(api, 'listEntities').mockResolvedValue([]);
    const create = vi.spyOn(api, 'createEntity').mockRejectedValue(error);
    const user = userEvent.setup();
    renderList();
    await user.click((await screen.findAllByRole('button', { name: 'יצירת אדם או חברה' }))[0]!);
    const dialog = screen.getByRole('dialog', { name: 'יצירת אדם או חברה' });
    const create_ = within(dialog).getByRole('button', { name: 'יצירה' });
    expect(create_).toBeDisabled();
    await user.selectOptions(within(dialog).getByRole('combobox', { name: 'סוג' }), 'company');
    await user.type(within(dialog).getByRole('textbox', { name: /שם/ }), '  אקמה  ');
    await user.click(create_);
    expect(create).toHaveBeenCalledWith({ type: 'company', name: 'אקמה' });
    expect(await within(dialog).findByRole('alert')).toHaveTextContent(text);

    await user.click(within(dialog).getByRole('button', { name: 'ביטול' }));
    await user.click(screen.getAllByRole('button', { name: 'יצירת אדם או חברה' })[0]!);
    expect(screen.getByRole('textbox', { name: /שם/ })).toHaveValue('  אקמה  ');
  });

  it('merges only into an entity of the same type', async () => {
    const dana = entity({ name: 'דנה', type: 'person' });
    const acme = entity({ name: 'אקמה', type: 'company' });
    const dana2 = entity({ name: 'דנה ל.', type: 'person' });
    vi.spyOn(api, 'listEntities').mockResolvedValue([dana, acme, dana2]);
    const merge = vi.spyOn(api, 'mergeEntities').mockResolvedValue(dana2);
    const user = userEvent.setup();
    renderList();
    const row = (await screen.findByText('דנה')).closest('li')!;
    await user.click(within(row).getByRole('button', { name: 'פעולות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מיזוג' }));
    const dialog = screen.getByRole('dialog', { name: 'מיזוג כפילויות' });
    const target = within(dialog).getByRole('combobox', { name: 'למזג לתוך' });
    expect(within(target).getAllByRole('option').map((o) => o.textContent)).toStrictEqual(['ללא', 'דנה ל.']);
    expect(within(dialog).getByText(/יעברו אל "…"/)).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: 'מיזוג' })).toBeDisabled();
    await user.selectOptions(target, dana2.id);
    await user.click(within(dialog).getByRole('button', { name: 'מיזוג' }));
    expect(merge).toHaveBeenCalledWith({ source_id: dana.id, target_id: dana2.id });
    expect(await screen.findByText('נשמר')).toBeInTheDocument();
  });

  it('renames and deletes from the row menu', async () => {
    const dana = entity({ name: 'דנה', meeting_count: 3, last_meeting_at: '2026-12-10T08:00:00.000Z' });
    vi.spyOn(api, 'listEntities').mockResolvedValue([dana]);
    const update = vi.spyOn(api, 'updateEntity').mockResolvedValue({ ...dana, name: 'דנה לוי' });
    const del = vi.spyOn(api, 'deleteEntity').mockResolvedValue(undefined);
    const user = userEvent.setup();
    renderList();
    const row = (await screen.findByText('דנה')).closest('li')!;
    expect(row).toHaveTextContent('3 פגישות · פגישה אחרונה');
    await user.click(within(row).getByRole('button', { name: 'פעולות' }));
    expect(screen.getByRole('menuitem', { name: 'מיזוג' })).toBeDisabled();
    await user.click(screen.getByRole('menuitem', { name: 'שינוי שם' }));
    const field = within(screen.getByRole('dialog', { name: 'שינוי שם' })).getByRole('textbox');
    await user.clear(field);
    await user.type(field, 'דנה לוי{Enter}');
    expect(update).toHaveBeenCalledWith(dana.id, { name: 'דנה לוי' });
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());

    await user.click(within(row).getByRole('button', { name: 'פעולות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מחיקה' }));
    await user.click(within(screen.getByRole('dialog', { name: 'מחיקה' })).getByRole('button', { name: 'מחיקה' }));
    expect(del).toHaveBeenCalledWith(dana.id);
  });
});

describe('one person or company', () => {
  it('shows its meetings, and a failed read as an error with its retry rather than an empty list', async () => {
    const acme = entity({ name: 'אקמה', type: 'company' });
    vi.spyOn(api, 'listEntities').mockResolvedValue([acme]);
    const list = vi.spyOn(api, 'listMeetings').mockRejectedValueOnce(new ApiError({ code: 'internal_error', status: 500, retryable: true }));
    list.mockResolvedValueOnce({ items: [meeting({ title: 'שיחת מכירה' })], total: 1, limit: 50, offset: 0 });
    const user = userEvent.setup();
    renderScreen([{ path: '/entities/:id', element: <EntityDetailScreen /> }], `/entities/${acme.id}`);
    expect(await screen.findByRole('heading', { name: 'אקמה' })).toBeInTheDocument();
    expect(screen.getByText('חברה')).toBeInTheDocument();
    expect(screen.queryByText('עדיין אין פגישות משויכות.')).not.toBeInTheDocument();
    await user.click(await screen.findByRole('button', { name: 'ניסיון נוסף' }));
    expect(await screen.findByRole('button', { name: /שיחת מכירה/ })).toBeInTheDocument();
    expect(list).toHaveBeenCalledWith({ entity_id: acme.id, limit: 50 });
  });
});
