// The eight steps a new user goes through once per account: microphone, computer audio, sound
// check, meeting detection, start with the system, where recordings are kept, responsibility and
// notice, usage data. Finishing writes this machine's settings, records the legal acceptance and
// marks the profile; then the main window switches to the signed-in routes.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import { LEGAL_VERSION } from '@tovelin/shared-types';
import { api } from '../../api';
import { Button } from '../../components/ui/Button';
import { Banner, LevelMeter } from '../../components/ui/Display';
import { Field } from '../../components/ui/Field';
import { Select, type SelectOption } from '../../components/ui/Inputs';
import { withLtr } from '../../components/ltrText';
import { bridge, bridgeErrorCode, isDesktop, type AudioDevice, type ChannelName } from '../../lib/bridge';
import { hostOs, microphonePrivacySettingsUrl, screenRecordingPrivacySettingsUrl } from '../../lib/hostOs';
import { openExternal } from '../../lib/opener';
import { useSession } from '../../stores/session';

export const ONBOARDING_STEPS = [
  'microphone',
  'systemAudio',
  'levels',
  'detection',
  'startup',
  'storage',
  'legal',
  'analytics',
] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

/** A channel test passes when its peak is above this level. */
export const PASS_PEAK = 0.005;
export const TEST_SECONDS = 3;

type TestResult = 'untested' | 'passed' | 'failed';
type DetectionChoice = 'ask' | 'automatic' | 'off';
const PLATFORMS = ['zoom', 'google_meet', 'teams'] as const;

export interface OnboardingChoices {
  microphoneId: string;
  outputId: string;
  autostart: boolean;
  detection: DetectionChoice;
  analytics: boolean;
}

/** The finishing sequence, each step awaited; the first failure stops it. */
export async function finishOnboarding(choices: OnboardingChoices, desktop: boolean = isDesktop()): Promise<void> {
  if (desktop) {
    await bridge.setSetting('audio.microphone', choices.microphoneId);
    await bridge.setSetting('audio.output', choices.outputId);
    await bridge.setSetting('general.autostart', choices.autostart ? 'true' : 'false');
    for (const platform of PLATFORMS) await bridge.setDetectionMode(platform, choices.detection);
  }
  await api.acceptLegal({
    terms_version: LEGAL_VERSION,
    privacy_version: LEGAL_VERSION,
    recording_notice_version: LEGAL_VERSION,
  });
  await api.updateProfile({ onboarding_completed: true, analytics_enabled: choices.analytics });
  await useSession.getState().refreshMe();
}

function deviceOptions(devices: AudioDevice[]): SelectOption[] {
  return [{ value: '', label: he.settings.audio.systemDefault }, ...devices.map((d) => ({ value: d.id, label: d.name }))];
}

function Checkbox({ checked, onChange, children }: { checked: boolean; onChange(v: boolean): void; children: ReactNode }) {
  return (
    <label className="onboarding-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{children}</span>
    </label>
  );
}

export function OnboardingScreen() {
  const navigate = useNavigate();
  const desktop = isDesktop();
  const os = hostOs();
  const [step, setStep] = useState(0);
  const [mic, setMic] = useState<TestResult>('untested');
  const [micDenied, setMicDenied] = useState(false);
  const [system, setSystem] = useState<TestResult>('untested');
  const [micLevel, setMicLevel] = useState(0);
  const [systemLevel, setSystemLevel] = useState(0);
  const [testing, setTesting] = useState(false);
  const [inputs, setInputs] = useState<AudioDevice[]>([]);
  const [outputs, setOutputs] = useState<AudioDevice[]>([]);
  const [microphoneId, setMicrophoneId] = useState('');
  const [outputId, setOutputId] = useState('');
  const [detection, setDetection] = useState<DetectionChoice>('ask');
  const [autostart, setAutostart] = useState(true);
  const [consent, setConsent] = useState(false);
  const [analytics, setAnalytics] = useState(false);
  const [saving, setSaving] = useState(false);
  const testRunning = useRef(false);
  const saveRunning = useRef(false);

  useEffect(() => {
    if (!desktop) return;
    let active = true;
    void Promise.all([bridge.listAudioDevices(true), bridge.listAudioDevices(false)])
      .then(([ins, outs]) => {
        if (!active) return;
        setInputs(Array.isArray(ins) ? ins : []);
        setOutputs(Array.isArray(outs) ? outs : []);
      })
      .catch(() => {});
    return () => {
      active = false;
    };
  }, [desktop]);

  const runTest = async (channel: ChannelName) => {
    if (testRunning.current) return;
    testRunning.current = true;
    setTesting(true);
    const device = channel === 'microphone' ? microphoneId : outputId;
    try {
      const peak = (await bridge.testAudioChannel(channel, device === '' ? undefined : device, TEST_SECONDS)) ?? 0;
      const passed = peak > PASS_PEAK;
      if (channel === 'microphone') {
        setMicLevel(peak);
        setMic(passed ? 'passed' : 'failed');
        if (passed) setMicDenied(false);
      } else {
        setSystemLevel(peak);
        setSystem(passed ? 'passed' : 'failed');
      }
    } catch (e) {
      if (channel === 'microphone') {
        setMic('failed');
        setMicDenied(bridgeErrorCode(e) === 'microphone_denied');
      } else {
        setSystem('failed');
      }
    } finally {
      testRunning.current = false;
      setTesting(false);
    }
  };

  const finish = async () => {
    if (saveRunning.current) return;
    saveRunning.current = true;
    setSaving(true);
    try {
      await finishOnboarding({ microphoneId, outputId, autostart, detection, analytics }, desktop);
      navigate('/');
    } catch {
      // stays on the last step; finishing again repeats the whole sequence
    } finally {
      saveRunning.current = false;
      setSaving(false);
    }
  };

  const key = ONBOARDING_STEPS[step]!;
  const last = step === ONBOARDING_STEPS.length - 1;
  const canGoOn = key === 'microphone' ? mic === 'passed' : key === 'legal' ? consent : true;

  const o = he.onboarding;
  let body: ReactNode;
  switch (key) {
    case 'microphone':
      body = (
        <>
          <p>{o.microphone.body}</p>
          <Field label={o.microphone.selectDevice}>
            {(control) => (
              <Select {...control} options={deviceOptions(inputs)} value={microphoneId} onChange={(e) => setMicrophoneId(e.target.value)} />
            )}
          </Field>
          <LevelMeter level={micLevel} label={o.levels.micLabel} />
          <Button busy={testing} onClick={() => void runTest('microphone')}>
            {o.microphone.grant}
          </Button>
          {mic === 'passed' ? <p role="status" className="onboarding-ok">{o.microphone.granted}</p> : null}
          {mic === 'failed' ? (
            <>
              <Banner
                tone="error"
                text={micDenied ? o.microphone.denied : he.settings.audio.testFailedMic}
                action={
                  // The privacy-settings addresses exist only for Windows and macOS.
                  micDenied && os !== 'other' ? (
                    <Button variant="secondary" onClick={() => openExternal(microphonePrivacySettingsUrl(os))}>
                      {o.microphone.openSettings}
                    </Button>
                  ) : undefined
                }
              />
              <p className="field-hint">{o.microphone.blockedNotice}</p>
            </>
          ) : null}
        </>
      );
      break;
    case 'systemAudio':
      body = (
        <>
          <p>{o.systemAudio.body}</p>
          <Field label={o.systemAudio.selectDevice}>
            {(control) => (
              <Select {...control} options={deviceOptions(outputs)} value={outputId} onChange={(e) => setOutputId(e.target.value)} />
            )}
          </Field>
          <LevelMeter level={systemLevel} label={o.levels.systemLabel} />
          <Button busy={testing} onClick={() => void runTest('system')}>
            {o.systemAudio.test}
          </Button>
          {system === 'passed' ? <p role="status" className="onboarding-ok">{o.systemAudio.passed}</p> : null}
          {system === 'failed' ? (
            <Banner
              tone="warning"
              text={o.systemAudio.failed}
              action={
                os === 'macos' ? (
                  <Button variant="secondary" onClick={() => openExternal(screenRecordingPrivacySettingsUrl(os))}>
                    {o.systemAudio.failedHelp}
                  </Button>
                ) : undefined
              }
            />
          ) : null}
        </>
      );
      break;
    case 'levels':
      body = (
        <>
          <p>{o.levels.body}</p>
          <LevelMeter level={micLevel} label={o.levels.micLabel} />
          <LevelMeter level={systemLevel} label={o.levels.systemLabel} />
        </>
      );
      break;
    case 'detection':
      body = (
        <>
          <p>{o.detection.body}</p>
          <div role="radiogroup" aria-label={o.detection.title} className="onboarding-choices">
            {(['ask', 'automatic', 'off'] as const).map((mode) => (
              <label key={mode} className="onboarding-choice">
                <input type="radio" name="detection-mode" value={mode} checked={detection === mode} onChange={() => setDetection(mode)} />
                <span>
                  <span className="onboarding-choice-label">{he.detectionModes[mode]}</span>
                  <span className="field-hint">{he.detectionModes[`${mode}Hint`]}</span>
                </span>
              </label>
            ))}
          </div>
        </>
      );
      break;
    case 'startup':
      body = (
        <>
          <p>{o.startup.body}</p>
          <Checkbox checked={autostart} onChange={setAutostart}>
            {o.startup.autostart}
          </Checkbox>
        </>
      );
      break;
    case 'storage':
      body = <p>{o.storage.body}</p>;
      break;
    case 'legal':
      body = (
        <>
          <p>{o.legal.body}</p>
          <Checkbox checked={consent} onChange={setConsent}>
            {o.legal.consent}
          </Checkbox>
          {consent ? null : <p className="field-hint">{o.legal.required}</p>}
          <p className="field-hint">{o.legal.notLegalAdvice}</p>
        </>
      );
      break;
    case 'analytics':
      body = (
        <>
          <p>{o.analytics.body}</p>
          <Checkbox checked={analytics} onChange={setAnalytics}>
            {o.analytics.enable}
          </Checkbox>
        </>
      );
      break;
  }

  return (
    <div className="centred-page">
      <section className="ui-card onboarding-card" aria-labelledby="onboarding-title">
        <p className="onboarding-progress">{withLtr(o.stepOf, { current: step + 1, total: ONBOARDING_STEPS.length })}</p>
        <h1 className="card-title" id="onboarding-title">
          {o.steps[key]}
        </h1>
        {step === 0 ? <p className="onboarding-intro">{o.intro}</p> : null}
        <div className="onboarding-body">{body}</div>
        <div className="onboarding-actions">
          <Button variant="secondary" disabled={step === 0} onClick={() => setStep((s) => Math.max(0, s - 1))}>
            {he.common.back}
          </Button>
          {last ? (
            <Button busy={saving} onClick={() => void finish()}>
              {o.finish}
            </Button>
          ) : (
            <Button disabled={!canGoOn} onClick={() => setStep((s) => s + 1)}>
              {he.common.next}
            </Button>
          )}
        </div>
      </section>
    </div>
  );
}
