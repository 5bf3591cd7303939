import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { OverflowMenu, nextMenuIndex, overflowMenuPosition } from '../src/components/ui/OverflowMenu';
import { Modal } from '../src/components/ui/Modal';

const trigger = { left: 100, right: 140, bottom: 60 };

describe('overflowMenuPosition', () => {
  it.each<['rtl' | 'ltr', Record<string, unknown>]>([
    ['rtl', { position: 'fixed', top: 64, left: 100 }],
    ['ltr', { position: 'fixed', top: 64, right: 860 }],
  ])('in %s aligns the inline-end edges', (dir, expected) => {
    expect(overflowMenuPosition(trigger, dir, 1000)).toStrictEqual(expected);
  });
});

function place(el: HTMLElement, rect: { left: number; right: number; top: number; bottom: number }) {
  el.getBoundingClientRect = () =>
    ({ ...rect, x: rect.left, y: rect.top, width: rect.right - rect.left, height: rect.bottom - rect.top, toJSON() {} }) as DOMRect;
}

describe('OverflowMenu', () => {
  it('opens below the trigger with its left edge on the trigger in right-to-left, and follows scrolls', async () => {
    document.documentElement.setAttribute('dir', 'rtl');
    const user = userEvent.setup();
    render(
      <div dir="rtl">
        <OverflowMenu items={[{ label: 'פתיחה', action: () => {} }]} />
      </div>,
    );
    const button = screen.getByRole('button', { name: 'פעולות' });
    place(button, { left: 300, right: 340, top: 10, bottom: 50 });
    await user.click(button);
    const menu = screen.getByRole('menu');
    expect(menu.style.position).toBe('fixed');
    expect(menu.style.top).toBe('54px');
    expect(menu.style.left).toBe('300px');
    expect(menu.style.right).toBe('');

    place(button, { left: 300, right: 340, top: -90, bottom: -50 });
    fireEvent.scroll(document.body);
    expect(menu.style.top).toBe('-46px');
  });

  it('closes before running an item, skips disabled items, and closes on Escape and outside presses', async () => {
    const user = userEvent.setup();
    const order: string[] = [];
    const disabled = vi.fn();
    render(
      <>
        <button>outside</button>
        <OverflowMenu
          label="עוד"
          items={[
            { label: 'מחיקה', destructive: true, separatorBefore: true, action: () => order.push(screen.queryByRole('menu') ? 'open' : 'closed') },
            { label: 'כבוי', disabled: true, action: disabled },
          ]}
        />
      </>,
    );
    const trigger = screen.getByRole('button', { name: 'עוד' });
    await user.click(trigger);
    expect(screen.getByRole('separator')).toBeInTheDocument();
    expect(screen.getByRole('menuitem', { name: 'מחיקה' })).toHaveClass('overflow-menu-item-destructive');
    await user.click(screen.getByRole('menuitem', { name: 'כבוי' }));
    expect(disabled).not.toHaveBeenCalled();
    await user.click(screen.getByRole('menuitem', { name: 'מחיקה' }));
    expect(order).toEqual(['closed']);

    await user.click(trigger);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(trigger).toHaveFocus();

    await user.click(trigger);
    await user.click(screen.getByText('outside'));
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
  });
});

describe('OverflowMenu from the keyboard', () => {
  it.each<[string, number, boolean[], number | undefined]>([
    ['ArrowDown', 0, [true, false, true], 2],
    ['ArrowDown', 2, [true, false, true], 0],
    ['ArrowUp', 0, [true, true, false], 1],
    ['Home', 2, [false, true, true], 1],
    ['End', 0, [true, true, false], 1],
    ['ArrowDown', -1, [false, false], undefined],
  ])('%s from item %i skips disabled items and wraps', (key, from, enabled, expected) => {
    expect(nextMenuIndex(key, from, enabled)).toBe(expected);
  });

  it('moves the focus into the menu, walks it with arrows, Home and End, and Escape returns to the trigger', async () => {
    const user = userEvent.setup();
    const chosen = vi.fn();
    render(
      <OverflowMenu
        items={[
          { label: 'פתיחה', action: () => chosen('open') },
          { label: 'כבוי', disabled: true, action: () => chosen('off') },
          { label: 'שינוי שם', action: () => chosen('rename') },
          { label: 'מחיקה', destructive: true, action: () => chosen('delete') },
        ]}
      />,
    );
    const trigger = screen.getByRole('button', { name: 'פעולות' });
    trigger.focus();
    await user.keyboard('{Enter}');
    expect(screen.getByRole('menuitem', { name: 'פתיחה' })).toHaveFocus();
    await user.keyboard('{ArrowDown}');
    expect(screen.getByRole('menuitem', { name: 'שינוי שם' })).toHaveFocus();
    await user.keyboard('{End}');
    expect(screen.getByRole('menuitem', { name: 'מחיקה' })).toHaveFocus();
    await user.keyboard('{ArrowDown}');
    expect(screen.getByRole('menuitem', { name: 'פתיחה' })).toHaveFocus();
    await user.keyboard('{ArrowUp}{ArrowUp}');
    expect(screen.getByRole('menuitem', { name: 'שינוי שם' })).toHaveFocus();
    await user.keyboard('{Home}');
    expect(screen.getByRole('menuitem', { name: 'פתיחה' })).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(trigger).toHaveFocus();

    await user.keyboard('{ArrowDown}');
    await user.keyboard('{ArrowDown}{Enter}');
    expect(chosen).toHaveBeenCalledWith('rename');
    expect(trigger).toHaveFocus();
  });

  it('inside a dialog lives in the dialog, and Escape closes the menu but not the dialog', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(
      <Modal open title="חלון" onClose={onClose}>
        <OverflowMenu items={[{ label: 'פתיחה', action: () => {} }, { label: 'מחיקה', action: () => {} }]} />
      </Modal>,
    );
    const dialog = await screen.findByRole('dialog');
    const trigger = screen.getByRole('button', { name: 'פעולות' });
    await user.click(trigger);
    const menu = screen.getByRole('menu');
    expect(dialog).toContainElement(menu);
    expect(screen.getByRole('menuitem', { name: 'פתיחה' })).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
    expect(trigger).toHaveFocus();
  });
});
