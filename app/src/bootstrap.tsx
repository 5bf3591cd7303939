// Start-up of the page in any of the three windows. The window label chooses the role: `widget`
// and `detection` get their own content, every other label (or none, in a plain browser) gets the
// routed main application.
import { StrictMode, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { applyResolvedTheme, readCachedThemePreference, resolveTheme } from './lib/theme';
import { ThemeProvider } from './lib/ThemeProvider';
import { initFocusModality } from './lib/focusModality';
import { initMotion } from './lib/motion';
import { createQueryClient } from './lib/queryClient';
import { bindMeetingQueryClient } from './lib/meetingQueries';
import { shell } from './lib/shell';
import { setAccessTokenProvider, setSignedInUserProvider } from './api';
import { accessToken, signedInUserId } from './api/authClient';
import { ErrorBoundary } from './components/ErrorBoundary';
import { App } from './roles/App';
import { RecordingWidget, WidgetErrorBoundary } from './roles/RecordingWidget';
import { DetectionOverlay } from './roles/DetectionOverlay';

export type WindowRole = 'main' | 'widget' | 'detection';

export function roleForLabel(label: string | undefined): WindowRole {
  return label === 'widget' || label === 'detection' ? label : 'main';
}

function readWindowLabel(): string | undefined {
  const s = shell();
  if (!s) return undefined;
  try {
    const label = s.label;
    if (typeof label !== 'string') throw new Error('window label is not text');
    return label;
  } catch (e) {
    console.warn('window_label_unavailable', e);
    return undefined;
  }
}

function roleContent(role: WindowRole): ReactNode {
  switch (role) {
    case 'widget':
      return (
        <WidgetErrorBoundary>
          <RecordingWidget />
        </WidgetErrorBoundary>
      );
    case 'detection':
      return (
        <ErrorBoundary>
          <DetectionOverlay />
        </ErrorBoundary>
      );
    default:
      return (
        <ErrorBoundary>
          <BrowserRouter>
            <App />
          </BrowserRouter>
        </ErrorBoundary>
      );
  }
}

export interface Started {
  role: WindowRole;
  root: Root;
  queryClient: QueryClient;
}

export function startPage(): Started {
  const cached = readCachedThemePreference();
  applyResolvedTheme(resolveTheme(cached));

  initFocusModality();
  initMotion();

  const queryClient = createQueryClient();
  bindMeetingQueryClient(queryClient);
  // Every product API request carries the auth client's current access token.
  setAccessTokenProvider(accessToken);
  // The recording store asks who is signed in, in whichever window it runs.
  setSignedInUserProvider(signedInUserId);

  const html = document.documentElement;
  html.setAttribute('dir', 'rtl');
  html.setAttribute('lang', 'he');

  const container = document.getElementById('root');
  if (!container) throw new Error('Missing #root element');

  // The shell opens each window at the page's file name; the routes start at the root, so a
  // start that is already signed in would otherwise land on the not-found screen.
  if (window.location.pathname === '/index.html') {
    window.history.replaceState(window.history.state, '', `/${window.location.search}${window.location.hash}`);
  }

  const role = roleForLabel(readWindowLabel());
  if (role !== 'main') html.setAttribute('data-window-role', role);

  const root = createRoot(container);
  root.render(
    <StrictMode>
      <ThemeProvider>
        <QueryClientProvider client={queryClient}>{roleContent(role)}</QueryClientProvider>
      </ThemeProvider>
    </StrictMode>,
  );
  return { role, root, queryClient };
}
