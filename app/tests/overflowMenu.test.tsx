import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { OverflowMenu, overflowMenuPosition } from '../src/components/ui/OverflowMenu';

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
