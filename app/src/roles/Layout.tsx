// The signed-in frame of the main window: the skip link, the sidebar with the navigation, and the
// content column with the offline banner, the recording bar, the routed screen and the upload strip.
// In right-to-left the sidebar stands on the right and comes first in the focus order.
import { useEffect, useState, type MouseEvent } from 'react';
import { NavLink, Outlet, useLocation, useNavigate } from 'react-router';
import {
  CircleUser,
  FolderOpen,
  HelpCircle,
  Home,
  PanelRightClose,
  PanelRightOpen,
  Settings,
  Users,
  type LucideIcon,
} from 'lucide-react';
import { he } from '@tovelin/shared-config';
import { Banner, BrandLogo, Ltr } from '../components/ui/Display';
import { Toast } from '../components/ui/Toast';
import { env } from '../lib/env';
import { useSession } from '../stores/session';
import { RecordingIndicatorSlot, useFrameRecording } from './routes/recordingFrame';
import { ForeignQueueNotice, useUploaderStatus } from './routes/syncFrame';

export const SIDEBAR_COLLAPSE_BELOW_PX = 1180;
export const SIDEBAR_WIDTH_EXPANDED = '252px';
export const SIDEBAR_WIDTH_COLLAPSED = '68px';

interface NavItem {
  to: string;
  label: string;
  icon: LucideIcon;
  exact: boolean;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { to: '/', label: he.nav.home, icon: Home, exact: true },
  { to: '/meetings', label: he.nav.meetings, icon: FolderOpen, exact: false },
  { to: '/entities', label: he.nav.entities, icon: Users, exact: false },
  { to: '/settings', label: he.nav.settings, icon: Settings, exact: false },
];

/** Whether a navigation item is the active one for a path: exact for home, the subtree otherwise. */
export function navItemActive(item: Pick<NavItem, 'to' | 'exact'>, pathname: string): boolean {
  if (item.exact) return pathname === item.to;
  return pathname === item.to || pathname.startsWith(`${item.to}/`);
}

function collapsedForWidth(): boolean {
  return window.innerWidth < SIDEBAR_COLLAPSE_BELOW_PX;
}

export function Layout() {
  const [collapsed, setCollapsed] = useState(collapsedForWidth);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const sessionOffline = useSession((s) => s.offline);
  const uploader = useUploaderStatus();
  const recording = useFrameRecording();

  useEffect(() => {
    const apply = () => setCollapsed(collapsedForWidth());
    apply();
    window.addEventListener('resize', apply);
    return () => window.removeEventListener('resize', apply);
  }, []);

  const offline = sessionOffline || !uploader.online;
  const toggleLabel = collapsed ? he.nav.expand : he.nav.collapse;
  const width = collapsed ? SIDEBAR_WIDTH_COLLAPSED : SIDEBAR_WIDTH_EXPANDED;

  const skipToContent = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    document.getElementById('main')?.focus();
  };

  return (
    <div
      className={['app-frame', collapsed ? 'app-frame-collapsed' : ''].filter(Boolean).join(' ')}
      style={{ ['--app-sidebar-width' as string]: width }}
    >
      <a className="skip-link" href="#main" onClick={skipToContent}>
        {he.a11y.skipToContent}
      </a>
      <nav className="app-sidebar" aria-label={he.nav.mainNavigation}>
        <div className="app-sidebar-head">
          <BrandLogo size={collapsed ? 32 : 36} />
          {collapsed ? null : <span className="app-sidebar-name">{he.brand.name}</span>}
          <button
            type="button"
            className="icon-btn icon-btn-neutral app-sidebar-toggle"
            aria-label={toggleLabel}
            title={toggleLabel}
            onClick={() => setCollapsed((c) => !c)}
          >
            {collapsed ? <PanelRightOpen size={20} aria-hidden="true" /> : <PanelRightClose size={20} aria-hidden="true" />}
          </button>
        </div>
        <ul className="app-nav">
          {NAV_ITEMS.map((item) => {
            const active = navItemActive(item, pathname);
            const Icon = item.icon;
            return (
              <li key={item.to}>
                <NavLink
                  to={item.to}
                  end={item.exact}
                  className={['app-nav-item', active ? 'app-nav-item-active' : ''].filter(Boolean).join(' ')}
                  aria-current={active ? 'page' : undefined}
                  title={collapsed ? item.label : undefined}
                  aria-label={collapsed ? item.label : undefined}
                >
                  <Icon size={22} aria-hidden="true" />
                  {collapsed ? null : <span>{item.label}</span>}
                </NavLink>
              </li>
            );
          })}
        </ul>
        <div className="app-sidebar-foot">
          <a
            className="app-nav-item"
            href={env.helpUrl}
            target="_blank"
            rel="noreferrer"
            title={collapsed ? he.nav.help : undefined}
            aria-label={collapsed ? he.nav.help : undefined}
          >
            <HelpCircle size={22} aria-hidden="true" />
            {collapsed ? null : <span>{he.nav.help}</span>}
          </a>
          <button
            type="button"
            className="app-nav-item"
            onClick={() => navigate('/settings?section=account')}
            title={collapsed ? he.nav.profile : undefined}
            aria-label={collapsed ? he.nav.profile : undefined}
          >
            <CircleUser size={22} aria-hidden="true" />
            {collapsed ? null : <span>{he.nav.profile}</span>}
          </button>
        </div>
      </nav>
      <div className="app-content">
        {offline ? (
          <Banner
            tone="warning"
            text={recording.snapshotState === 'recording' ? he.errors.offlineRecording : he.errors.offlineBody}
          />
        ) : null}
        <ForeignQueueNotice />
        {recording.snapshotState !== null && recording.snapshotState !== 'idle' ? <RecordingIndicatorSlot /> : null}
        <main id="main" tabIndex={-1} className="app-scroll" aria-label={he.a11y.mainContent}>
          <div className="app-page">
            <Outlet />
          </div>
        </main>
        {uploader.inFlight > 0 ? (
          <div className="app-upload-strip" role="status">
            {he.recording.uploadInProgress} · <Ltr>{uploader.inFlight}</Ltr>
          </div>
        ) : null}
      </div>
      <Toast message={recording.discardedToast ? he.recording.discardedToast : null} onDismiss={recording.clearToast} />
    </div>
  );
}
