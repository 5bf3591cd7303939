import type { ReactNode } from 'react';
import { AlertCircle, Check, Loader2 } from 'lucide-react';
import { he } from '@tovelin/shared-config';
import { Button } from './Button';
import logoUrl from '../../assets/tovelin-logo.png';
import { usePulse } from '../../lib/motion';

export function Card({
  children,
  as: Element = 'section',
  className,
}: {
  children: ReactNode;
  as?: 'section' | 'div' | 'article';
  className?: string;
}) {
  return <Element className={['ui-card', className ?? ''].filter(Boolean).join(' ')}>{children}</Element>;
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div className="page-header-text">
        <h1 className="page-title">{title}</h1>
        {subtitle ? <p className="page-subtitle">{subtitle}</p> : null}
      </div>
      {actions ? <div className="page-header-actions">{actions}</div> : null}
    </header>
  );
}

export function Spinner({ label = he.common.loading }: { label?: string }) {
  return (
    <div className="spinner" role="status">
      <Loader2 className="spin" aria-hidden="true" />
      <span>{label}</span>
    </div>
  );
}

export function EmptyState({
  title,
  body,
  action,
  icon,
  framed = false,
}: {
  title: ReactNode;
  body?: ReactNode;
  action?: ReactNode;
  icon?: ReactNode;
  framed?: boolean;
}) {
  const content = (
    <div className="empty-state">
      {icon ? (
        <div className="empty-state-icon" aria-hidden="true">
          {icon}
        </div>
      ) : null}
      <h2 className="empty-state-title">{title}</h2>
      {body ? <p className="empty-state-body">{body}</p> : null}
      {action ? <div className="empty-state-action">{action}</div> : null}
    </div>
  );
  return framed ? <Card>{content}</Card> : content;
}

export function ErrorState({
  title = he.errors.generic,
  body = he.errors.genericBody,
  onRetry,
}: {
  title?: ReactNode;
  body?: ReactNode;
  onRetry?: () => void;
}) {
  return (
    <Card className="error-state">
      <AlertCircle className="error-state-icon" aria-hidden="true" />
      <h2 className="error-state-title">{title}</h2>
      <p className="error-state-body">{body}</p>
      {onRetry ? (
        <Button variant="secondary" onClick={onRetry}>
          {he.common.retry}
        </Button>
      ) : null}
    </Card>
  );
}

export type BannerTone = 'info' | 'warning' | 'error' | 'success';

export function Banner({ tone = 'info', text, action }: { tone?: BannerTone; text: ReactNode; action?: ReactNode }) {
  return (
    <div className={`banner banner-${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      <span className="banner-text">{text}</span>
      {action ? <span className="banner-action">{action}</span> : null}
    </div>
  );
}

/** The meter overshoots on purpose: speech rarely peaks near full scale, so 0.72 already fills it. */
export function levelPercent(level: number): number {
  const l = Number.isFinite(level) ? Math.max(0, level) : 0;
  return Math.min(100, Math.round(l * 140));
}

/** The bar of a level meter alone, named by its label for assistive technology. */
export function LevelBar({
  level,
  label,
  barClassName = 'level-meter-bar',
  fillClassName = 'level-meter-fill',
}: {
  level: number;
  label: string;
  barClassName?: string;
  fillClassName?: string;
}) {
  const pct = levelPercent(level);
  return (
    <div className={barClassName} role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
      <div className={fillClassName} style={{ width: `${pct}%` }} />
    </div>
  );
}

export function LevelMeter({ level, label }: { level: number; label: string }) {
  return (
    <div className="level-meter">
      <span className="level-meter-label">{label}</span>
      <LevelBar level={level} label={label} />
    </div>
  );
}

export function statusLabel(status: string): string {
  const labels = he.meetingStatus as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(labels, status) ? labels[status]! : status;
}

/**
 * A dot that pulses while it is shown. With `box` it sits in a box of its own fixed size and
 * containment, so that each step of its pulse lays out and repaints only that box instead of the
 * screen around it.
 */
export function PulsingDot({ className, box }: { className: string; box?: string }) {
  const pulse = usePulse();
  const dot = <span ref={pulse} className={className} aria-hidden="true" />;
  return box ? (
    <span className={`pulse-box ${box}`} aria-hidden="true">
      {dot}
    </span>
  ) : (
    dot
  );
}

export function StatusBadge({ status }: { status: string }) {
  const label = statusLabel(status);
  let tone: string;
  let icon: ReactNode;
  switch (status) {
    case 'ready':
      tone = 'success';
      icon = <Check size={14} aria-hidden="true" />;
      break;
    case 'failed':
      tone = 'error';
      icon = <AlertCircle size={14} aria-hidden="true" />;
      break;
    case 'recording':
      tone = 'recording';
      icon = <PulsingDot className="recording-dot" box="recording-dot-box" />;
      break;
    case 'deleted':
      tone = 'muted';
      icon = null;
      break;
    default:
      tone = 'progress';
      icon = <Loader2 size={14} className="spin" aria-hidden="true" />;
  }
  return (
    <span className={`status-badge status-${tone}`} data-status={status}>
      {icon}
      <span>{label}</span>
    </span>
  );
}

export function LiveRegion({ message }: { message: string }) {
  return (
    <div className="sr-only" aria-live="polite" aria-atomic="true">
      {message}
    </div>
  );
}

export function Ltr({ children }: { children: ReactNode }) {
  return (
    <span className="ltr-num" dir="ltr">
      {children}
    </span>
  );
}

export function BrandLogo({ size = 56, className }: { size?: number; className?: string }) {
  return (
    <img
      src={logoUrl}
      width={size}
      height={size}
      alt={he.brand.name}
      draggable={false}
      className={['brand-logo', className ?? ''].filter(Boolean).join(' ')}
    />
  );
}
