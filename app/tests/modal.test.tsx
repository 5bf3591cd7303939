import { StrictMode, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { ConfirmDialog, Modal } from '../src/components/ui/Modal';

function Harness({ closeOnEscape = true, withFooter = true }: { closeOnEscape?: boolean; withFooter?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>open</button>
      <Modal
        open={open}
        title="כותרת"
        onClose={() => setOpen(false)}
        closeOnEscape={closeOnEscape}
        footer={withFooter ? <button>אישור</button> : undefined}
      >
        <input aria-label="שם" />
        <button disabled>כבוי</button>
        <span tabIndex={-1}>לא בסדר הטאבים</span>
      </Modal>
    </>
  );
}

describe('Modal', () => {
  it('focuses the dialog, traps Tab both ways in document order, and returns focus to the opener on Escape', async () => {
    const user = userEvent.setup();
    render(<Harness />);
    const opener = screen.getByText('open');
    await user.click(opener);
    const dialog = await screen.findByRole('dialog', { name: 'כותרת' });
    await waitFor(() => expect(dialog).toHaveFocus());
    expect(dialog).toHaveAttribute('aria-modal', 'true');

    await user.tab();
    expect(screen.getByLabelText('שם')).toHaveFocus();
    await user.tab();
    expect(screen.getByText('אישור')).toHaveFocus();
    await user.tab();
    expect(screen.getByRole('button', { name: 'סגירת החלון' })).toHaveFocus();
    await user.tab();
    expect(screen.getByLabelText('שם')).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByRole('button', { name: 'סגירת החלון' })).toHaveFocus();

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(opener).toHaveFocus();
  });

  it('keeps focus where it is when a re-render hands in a new close callback', async () => {
    function Polling() {
      const [tick, setTick] = useState(0);
      const [open, setOpen] = useState(true);
      return (
        <>
          <button onClick={() => setTick((t) => t + 1)}>tick {tick}</button>
          <Modal open={open} title="t" onClose={() => setOpen(false)}>
            <input aria-label="field" />
          </Modal>
        </>
      );
    }
    const user = userEvent.setup();
    render(<Polling />);
    const field = screen.getByLabelText('field');
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    field.focus();
    // A poll re-renders the parent; the dialog must not pull the focus back to itself.
    act(() => screen.getByText(/tick/).click());
    act(() => screen.getByText(/tick/).click());
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(field).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('ignores Escape when closing on Escape is off, and closes through its close button', async () => {
    const user = userEvent.setup();
    render(<Harness closeOnEscape={false} />);
    await user.click(screen.getByText('open'));
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'סגירת החלון' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it.each([
    ['kept mounted and opened by its flag', false, false],
    ['mounted afresh at each opening', true, false],
    ['mounted afresh, with effects run twice in strict mode', true, true],
  ])('returns focus to the opener when a field of the dialog focuses itself on mount (%s)', async (_name, fresh, strict) => {
    function AutoFocusHarness() {
      const [open, setOpen] = useState(false);
      const modal = (
        <Modal open={open} title="כותרת" onClose={() => setOpen(false)}>
          <input aria-label="שם" autoFocus />
        </Modal>
      );
      return (
        <>
          <button onClick={() => setOpen(true)}>open</button>
          {fresh ? (open ? modal : null) : modal}
        </>
      );
    }
    const user = userEvent.setup();
    render(strict ? <StrictMode><AutoFocusHarness /></StrictMode> : <AutoFocusHarness />);
    const opener = screen.getByText('open');
    for (let i = 0; i < 2; i++) {
      await user.click(opener);
      await waitFor(() => expect(screen.getByLabelText('שם')).toHaveFocus());
      await user.keyboard('{Escape}');
      expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
      expect(opener).toHaveFocus();
    }
  });

  it('renders nothing while closed', () => {
    render(<Modal open={false} title="x" onClose={() => {}} />);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });
});

describe('stacked dialogs', () => {
  function Stack({ destructiveTop = false }: { destructiveTop?: boolean }) {
    const [prompt, setPrompt] = useState(true);
    const [confirm, setConfirm] = useState(false);
    return (
      <>
        <Modal open={prompt} title="בקשה" onClose={() => setPrompt(false)}>
          <button onClick={() => setConfirm(true)}>לאשר</button>
        </Modal>
        <ConfirmDialog
          open={confirm}
          title="בטוח?"
          confirmLabel="כן"
          destructive={destructiveTop}
          onConfirm={() => setConfirm(false)}
          onCancel={() => setConfirm(false)}
        />
      </>
    );
  }

  it('Escape closes only the topmost dialog, then the one below it', async () => {
    const user = userEvent.setup();
    render(<Stack />);
    await user.click(screen.getByText('לאשר'));
    expect(screen.getByRole('dialog', { name: 'בטוח?' })).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog', { name: 'בטוח?' })).not.toBeInTheDocument();
    expect(screen.getByRole('dialog', { name: 'בקשה' })).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('a topmost dialog that ignores Escape keeps the one below it open too', async () => {
    const user = userEvent.setup();
    render(<Stack destructiveTop />);
    await user.click(screen.getByText('לאשר'));
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: 'בטוח?' })).toBeInTheDocument();
    expect(screen.getByRole('dialog', { name: 'בקשה' })).toBeInTheDocument();
  });
});

describe('ConfirmDialog', () => {
  it.each<[boolean, number]>([
    [false, 1],
    [true, 0],
  ])('destructive=%s: Escape cancels %d times', async (destructive, cancels) => {
    const user = userEvent.setup();
    const onCancel = vi.fn();
    render(
      <ConfirmDialog open title="למחוק?" confirmLabel="מחיקה" destructive={destructive} onConfirm={() => {}} onCancel={onCancel} />,
    );
    await user.keyboard('{Escape}');
    expect(onCancel).toHaveBeenCalledTimes(cancels);
  });

  it('uses the destructive variant, a default cancel label, and locks both buttons while busy', async () => {
    const onConfirm = vi.fn();
    const { rerender } = render(
      <ConfirmDialog open title="t" confirmLabel="מחיקה" destructive onConfirm={onConfirm} onCancel={() => {}} />,
    );
    expect(screen.getByRole('button', { name: 'מחיקה' })).toHaveClass('btn-destructive');
    expect(screen.getByRole('button', { name: 'ביטול' })).toBeEnabled();
    rerender(<ConfirmDialog open title="t" confirmLabel="מחיקה" destructive busy onConfirm={onConfirm} onCancel={() => {}} />);
    expect(screen.getByRole('button', { name: 'ביטול' })).toBeDisabled();
    const confirm = screen.getByRole('button', { name: 'מחיקה' });
    expect(confirm).toBeDisabled();
    expect(confirm).toHaveAttribute('aria-busy', 'true');
  });
});
