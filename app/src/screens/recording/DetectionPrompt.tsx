// The in-page stand-in for the detection window when the page runs outside the desktop shell,
// driven by the recording store's candidate and countdown.
import { useId } from 'react';
import { createPortal } from 'react-dom';
import { useNavigate } from 'react-router';
import { bridge, isDesktop } from '../../lib/bridge';
import { useRecording } from '../../stores/recording';
import { DetectionCard } from './DetectionCard';

export function DetectionPrompt() {
  const navigate = useNavigate();
  const candidate = useRecording((s) => s.candidate);
  const countdown = useRecording((s) => s.countdown);
  const starting = useRecording((s) => s.starting);
  const titleId = useId();
  if (!candidate) return null;

  const begin = async () => {
    const store = useRecording.getState();
    store.cancelCountdown();
    await store.start({
      title: candidate.suggestedTitle ?? undefined,
      source: candidate.source,
      detectedPlatform: candidate.platform,
    });
    const meetingId = useRecording.getState().snapshot?.meeting_id;
    if (meetingId) navigate(`/meetings/${meetingId}`);
  };

  const always = async () => {
    if (isDesktop()) await bridge.setDetectionMode(candidate.platform, 'automatic').catch(() => {});
    await begin();
  };

  return createPortal(
    <div className="modal-overlay">
      <div className="modal detection-modal fade-in" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <DetectionCard
          displayName={candidate.displayName}
          suggestedTitle={candidate.suggestedTitle}
          countdown={countdown}
          starting={starting}
          titleId={titleId}
          onBegin={() => void begin()}
          onAlways={() => void always()}
          onDismiss={() => useRecording.getState().dismissCandidate()}
        />
      </div>
    </div>,
    document.body,
  );
}
