// The meeting-detected prompt's content, shared by the detection window and the in-page prompt.
import { Maximize2, Minus, X } from 'lucide-react';
import { he, interpolate } from '@tovelin/shared-config';
import { Button } from '../../components/ui/Button';
import { Ltr } from '../../components/ui/Display';
import './recording.css';

export interface DetectionCardProps {
  displayName: string;
  suggestedTitle: string | null;
  countdown: number | null;
  starting: boolean;
  titleId: string;
  onBegin: () => void;
  onAlways: () => void;
  onDismiss: () => void;
  /** The window's own drag region and compact toggle; absent in the page. */
  onMinimize?: () => void;
  onHeaderMouseDown?: (e: React.MouseEvent<HTMLElement>) => void;
}

export function detectionTitle(displayName: string): string {
  return interpolate(he.detectionPrompt.titleTemplate, { platform: displayName });
}

export function DetectionCard({
  displayName,
  suggestedTitle,
  countdown,
  starting,
  titleId,
  onBegin,
  onAlways,
  onDismiss,
  onMinimize,
  onHeaderMouseDown,
}: DetectionCardProps) {
  const counting = countdown !== null;
  return (
    <div className="detection-card">
      <header className="detection-header" onMouseDown={onHeaderMouseDown}>
        <h2 id={titleId} className="detection-title">
          {detectionTitle(displayName)}
        </h2>
        {onMinimize ? (
          <button type="button" className="icon-btn icon-btn-neutral" aria-label={he.recording.minimize} title={he.recording.minimize} onClick={onMinimize}>
            <Minus size={18} aria-hidden="true" />
          </button>
        ) : null}
        <button type="button" className="icon-btn icon-btn-neutral" aria-label={he.common.close} title={he.common.close} onClick={onDismiss}>
          <X size={18} aria-hidden="true" />
        </button>
      </header>
      <div className="detection-body">
        <p className="detection-question">
          {suggestedTitle
            ? interpolate(he.detectionPrompt.bodyWithName, { title: suggestedTitle })
            : he.detectionPrompt.bodyWithoutName}
        </p>
        <dl className="detection-facts">
          <div>
            <dt>{he.recording.source}</dt>
            <dd>{displayName}</dd>
          </div>
          {suggestedTitle ? (
            <div>
              <dt>{he.detectionPrompt.meetingName}</dt>
              <dd>{suggestedTitle}</dd>
            </div>
          ) : null}
        </dl>
        {counting ? (
          <p className="detection-countdown" role="status">
            {he.detectionPrompt.countdown.split('{seconds}')[0]}
            <Ltr>{countdown}</Ltr>
            {he.detectionPrompt.countdown.split('{seconds}')[1]}
          </p>
        ) : null}
        <p className="detection-notice">{he.detectionPrompt.privacyNotice}</p>
      </div>
      <footer className="detection-footer">
        <Button variant="secondary" onClick={onDismiss}>
          {counting ? he.detectionPrompt.countdownCancel : he.detectionPrompt.notNow}
        </Button>
        <Button variant="text" disabled={starting} onClick={onAlways}>
          {he.detectionPrompt.alwaysStart}
        </Button>
        <Button variant="recording" busy={starting} onClick={onBegin}>
          {he.detectionPrompt.start}
        </Button>
      </footer>
    </div>
  );
}

export function CompactDetectionCard({
  displayName,
  countdown,
  onOpen,
  onDismiss,
  onMouseDown,
}: {
  displayName: string;
  countdown: number | null;
  onOpen: () => void;
  onDismiss: () => void;
  onMouseDown?: (e: React.MouseEvent<HTMLElement>) => void;
}) {
  return (
    <div className="detection-compact" onMouseDown={onMouseDown}>
      <span className="rec-dot rec-dot-recording" aria-hidden="true" />
      <span className="detection-compact-name">
        {displayName}
        {countdown !== null ? (
          <>
            {' · '}
            <Ltr>{`${countdown}s`}</Ltr>
          </>
        ) : null}
      </span>
      <button type="button" className="icon-btn icon-btn-neutral" aria-label={he.recording.openFull} title={he.recording.openFull} onClick={onOpen}>
        <Maximize2 size={16} aria-hidden="true" />
      </button>
      <button type="button" className="icon-btn icon-btn-neutral" aria-label={he.common.close} title={he.common.close} onClick={onDismiss}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
