import { describe, expect, it } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { ThemeProvider, useTheme } from '../src/lib/ThemeProvider';
import { installStandInShell } from './support/standInShell';

function Probe() {
  const theme = useTheme();
  return (
    <button onClick={() => void theme.setPreference(theme.isDark ? 'light' : 'dark')}>
      {theme.preference}/{theme.resolved}
    </button>
  );
}

describe('ThemeProvider and useTheme', () => {
  it('shows the stored preference once read and re-renders on a choice', async () => {
    window.matchMedia = ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    const standIn = installStandInShell('main', { get_setting: () => 'dark' });
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    const button = await screen.findByRole('button', { name: 'dark/dark' });
    await userEvent.click(button);
    await waitFor(() => expect(screen.getByRole('button')).toHaveTextContent('light/light'));
    expect(standIn.commands('set_setting').map((c) => c.args)).toEqual([{ key: 'themePreference', value: 'light' }]);
  });

  it('answers from the module state outside a provider', () => {
    render(<Probe />);
    expect(screen.getByRole('button').textContent).toMatch(/^(light|dark|system)\/(light|dark)$/);
  });
});
