import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import {
  Banner,
  ErrorState,
  Field,
  LevelMeter,
  Select,
  StatusBadge,
  Switch,
  TextInput,
  Toast,
} from '../src/components/ui';

afterEach(() => {
  vi.useRealTimers();
});

describe('Toast', () => {
  it('closes itself 4 seconds after it is shown, even while the parent re-renders with new callbacks', () => {
    vi.useFakeTimers();
    const dismissed = vi.fn();
    function Parent() {
      const [tick, setTick] = useState(0);
      return (
        <>
          <button onClick={() => setTick(tick + 1)}>poll</button>
          <Toast message="נשמר" onDismiss={() => dismissed(tick)} />
        </>
      );
    }
    render(<Parent />);
    // A recording poll re-renders every 500 ms with a fresh callback.
    for (let i = 0; i < 7; i++) {
      act(() => vi.advanceTimersByTime(500));
      act(() => screen.getByText('poll').click());
    }
    expect(dismissed).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(500));
    expect(dismissed).toHaveBeenCalledTimes(1);
    // The latest callback is the one that runs.
    expect(dismissed).toHaveBeenCalledWith(7);
  });

  it('restarts its timer for a new message and closes at once from its button', async () => {
    vi.useFakeTimers();
    const onDismiss = vi.fn();
    const { rerender } = render(<Toast message="א" onDismiss={onDismiss} />);
    act(() => vi.advanceTimersByTime(3000));
    rerender(<Toast message="ב" onDismiss={onDismiss} />);
    act(() => vi.advanceTimersByTime(3000));
    expect(onDismiss).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1000));
    expect(onDismiss).toHaveBeenCalledTimes(1);

    // The clock stays fake so that a slow machine cannot let the new toast's own timer fire
    // before the click lands.
    onDismiss.mockClear();
    rerender(<Toast message="ג" tone="error" onDismiss={onDismiss} />);
    expect(screen.getByRole('alert')).toHaveTextContent('ג');
    fireEvent.click(screen.getByRole('button', { name: 'סגירה' }));
    expect(onDismiss).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it('shows nothing without a message', () => {
    const { container } = render(<Toast message={null} onDismiss={() => {}} />);
    expect(container).toBeEmptyDOMElement();
  });
});

describe('Switch', () => {
  it.each<[boolean, boolean, boolean[]]>([
    [true, false, [false]],
    [false, false, [true]],
    [true, true, []],
  ])('checked=%s disabled=%s reports %o', async (checked, disabled, expected) => {
    const reports: boolean[] = [];
    render(<Switch label="התראות" checked={checked} disabled={disabled} onChange={(v) => reports.push(v)} />);
    const sw = screen.getByRole('switch', { name: 'התראות' });
    expect(sw).toHaveAttribute('aria-checked', String(checked));
    await userEvent.click(sw);
    expect(reports).toEqual(expected);
  });
});

describe('Select', () => {
  const long23 = 'א'.repeat(23);
  const long22 = 'ב'.repeat(22);
  it.each<[string, string, string | null]>([
    ['23 characters', 'a', long23],
    ['22 characters', 'b', null],
    ['23 characters with surrounding spaces', 'c', null],
  ])('a chosen label of %s', (_name, value, tooltip) => {
    render(
      <Select
        aria-label="בחירה"
        value={value}
        onChange={() => {}}
        options={[
          { value: 'a', label: long23 },
          { value: 'b', label: long22 },
          { value: 'c', label: `  ${long22}  ` },
        ]}
      />,
    );
    const select = screen.getByRole('combobox', { name: 'בחירה' });
    if (tooltip === null) expect(select).not.toHaveAttribute('title');
    else expect(select).toHaveAttribute('title', tooltip);
  });
});

describe('LevelMeter', () => {
  it.each<[number, number]>([
    [0, 0],
    [0.5, 70],
    [0.8, 100],
    [2, 100],
    [-1, 0],
  ])('level %d fills %d percent', (level, pct) => {
    render(<LevelMeter level={level} label="מיקרופון" />);
    const meter = screen.getByRole('meter', { name: 'מיקרופון' });
    expect(meter).toHaveAttribute('aria-valuenow', String(pct));
    expect(meter.firstElementChild).toHaveStyle({ width: `${pct}%` });
  });
});

describe('StatusBadge', () => {
  it.each<[string, string, string]>([
    ['ready', 'מוכנה', 'status-success'],
    ['failed', 'נכשלה', 'status-error'],
    ['recording', 'מקליטה', 'status-recording'],
    ['deleted', 'נמחקה', 'status-muted'],
    ['transcribing', 'מתמללת', 'status-progress'],
    ['discarded', 'discarded', 'status-progress'],
  ])('%s shows %s', (status, label, tone) => {
    render(<StatusBadge status={status} />);
    const badge = screen.getByText(label).parentElement!;
    expect(badge).toHaveClass(tone);
    expect(badge.querySelector('.spin') !== null).toBe(tone === 'status-progress');
  });
});

describe('Field', () => {
  it('ties the label, hint and error to its control and marks optional and required fields', () => {
    render(
      <>
        <Field label="שם הפגישה" hint="עד 200 תווים" error="שדה חובה" required id="title">
          {(p) => <TextInput {...p} />}
        </Field>
        <Field label="הערה" optional>
          {(p) => <TextInput {...p} />}
        </Field>
      </>,
    );
    const input = screen.getByRole('textbox', { name: /שם הפגישה/ });
    expect(input).toHaveAttribute('id', 'title');
    expect(input).toHaveAttribute('aria-describedby', 'title-hint title-error');
    expect(input).toHaveAttribute('aria-invalid', 'true');
    expect(screen.getByRole('alert')).toHaveAttribute('id', 'title-error');
    expect(screen.getByTitle('שדה חובה')).toHaveTextContent('*');
    expect(screen.getByText(/לא חובה/)).toHaveTextContent('— לא חובה');
  });
});

describe('Banner and ErrorState', () => {
  it.each<['info' | 'warning' | 'error' | 'success', string]>([
    ['info', 'status'],
    ['warning', 'status'],
    ['success', 'status'],
    ['error', 'alert'],
  ])('a %s banner has the %s role', (tone, role) => {
    render(<Banner tone={tone} text="טקסט" />);
    expect(screen.getByRole(role)).toHaveTextContent('טקסט');
  });

  it('shows the default texts and a retry only with a callback', async () => {
    const onRetry = vi.fn();
    const { rerender } = render(<ErrorState />);
    expect(screen.getByText('משהו השתבש.')).toBeInTheDocument();
    expect(screen.getByText('נסו שוב. אם זה חוזר, פנו אלינו.')).toBeInTheDocument();
    expect(screen.queryByRole('button')).not.toBeInTheDocument();
    rerender(<ErrorState onRetry={onRetry} />);
    await userEvent.click(screen.getByRole('button', { name: 'ניסיון נוסף' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });
});
