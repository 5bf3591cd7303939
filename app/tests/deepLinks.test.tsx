import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, useLocation, useNavigate } from 'react-router';
import { useDeepLinks } from '../src/roles/deepLinks';
import { useSession } from '../src/stores/session';
import { installStandInShell } from './support/standInShell';

const handled = vi.hoisted(() => ({ links: [] as string[], answer: async (_link: string): Promise<string> => 'signed_in' }));
vi.mock('../src/stores/authLinks', () => ({
  handleDeepLink: (link: string) => {
    handled.links.push(link);
    return handled.answer(link);
  },
}));

afterEach(() => {
  delete window.__TOVELIN__;
  handled.links = [];
  vi.restoreAllMocks();
});

function Probe() {
  const navigate = useNavigate();
  const dialog = useDeepLinks(true, navigate, () => {});
  const location = useLocation();
  return (
    <>
      <div data-testid="location">{location.pathname}</div>
      {dialog}
    </>
  );
}

function mount(startLinks: string[] | null) {
  const stand = installStandInShell('main');
  let deliver: (urls: string[]) => void = () => {};
  stand.shell.deepLink.getCurrent = () => Promise.resolve(startLinks);
  stand.shell.deepLink.onOpenUrl = (handler) => {
    deliver = handler;
    return Promise.resolve(() => {});
  };
  render(
    <MemoryRouter initialEntries={['/meetings']}>
      <Probe />
    </MemoryRouter>,
  );
  return { deliver: (urls: string[]) => act(() => deliver(urls)) };
}

describe('deep links', () => {
  it('takes only the first URL of a list, from the start and while running, and goes where each result says', async () => {
    const refreshMe = vi.spyOn(useSession.getState(), 'refreshMe').mockResolvedValue();
    handled.answer = async (link) => (link.includes('reset') ? 'reset_password' : 'signed_in');
    const links = mount(['tovelin://auth/verify?code=1', 'tovelin://auth/reset?code=2']);
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent(/^\/$/));
    expect(handled.links).toEqual(['tovelin://auth/verify?code=1']);
    expect(refreshMe).toHaveBeenCalledTimes(1);

    links.deliver(['tovelin://auth/reset?code=3', 'tovelin://auth/verify?code=4']);
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent('/reset-password'));
    links.deliver([]);
    expect(handled.links).toEqual(['tovelin://auth/verify?code=1', 'tovelin://auth/reset?code=3']);
  });

  it('sends a link that cannot be used to the sign-in screen', async () => {
    handled.answer = async () => {
      throw new Error('code already used');
    };
    const links = mount(null);
    links.deliver(['tovelin://auth/verify?code=used']);
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent('/signin'));
  });
});
