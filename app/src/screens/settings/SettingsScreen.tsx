// The settings screen: a side list of sections and the chosen section's card. Each section reads its
// values when it is shown and starts afresh when the user comes back to it.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { Monitor, Moon, Sun } from 'lucide-react';
import { formatBytes, he, interpolate } from '@tovelin/shared-config';
import { api } from '../../api';
import { bridge, isDesktop, type AudioDevice, type ChannelName } from '../../lib/bridge';
import { shell } from '../../lib/shell';
import { hostOs } from '../../lib/hostOs';
import { legalPageUrl, openExternal } from '../../lib/opener';
import { useTheme } from '../../lib/ThemeProvider';
import type { ThemePreference } from '../../lib/theme';
import { useSession } from '../../stores/session';
import { Banner, Button, ConfirmDialog, Field, LevelMeter, Ltr, PageHeader, Select, Switch, TextInput, Toast } from '../../components/ui';
import { withLtr } from '../../components/ltrText';
import { useSetting } from './useSetting';
import './settings.css';

const s = he.settings;

export const SECTIONS = ['general', 'recording', 'detection', 'audio', 'privacy', 'account', 'about'] as const;
export type SectionKey = (typeof SECTIONS)[number];

/** A channel test passes when its peak is above this level. */
export const SETTINGS_PASS_PEAK = 0.01;
const TEST_SECONDS = 3;

type Notify = (message: string, tone?: 'success' | 'error') => void;

function isSection(value: string): value is SectionKey {
  return (SECTIONS as readonly string[]).includes(value);
}

export function SettingsScreen() {
  const [params, setParams] = useSearchParams();
  const section = params.get('section') ?? 'general';
  const [toast, setToast] = useState<{ message: string; tone: 'success' | 'error' } | null>(null);
  // A repeated "saved" restarts the toast's timer: a new object each time.
  const [toastKey, setToastKey] = useState(0);
  const notify = useCallback<Notify>((message, tone = 'success') => {
    setToast({ message, tone });
    setToastKey((k) => k + 1);
  }, []);

  return (
    <div className="settings-screen">
      <PageHeader title={s.title} />
      <div className="settings-layout">
        <nav className="settings-nav" aria-label={s.title}>
          <ul>
            {SECTIONS.map((key) => (
              <li key={key}>
                <button
                  type="button"
                  className={['settings-nav-item', key === section ? 'settings-nav-item-active' : ''].filter(Boolean).join(' ')}
                  aria-current={key === section ? 'page' : undefined}
                  onClick={() => setParams({ section: key })}
                >
                  {s.sections[key]}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        {isSection(section) ? (
          <section className="ui-card settings-card" aria-labelledby="settings-card-title">
            <h2 className="card-title" id="settings-card-title">
              {s.sections[section]}
            </h2>
            <SectionBody key={section} section={section} notify={notify} />
          </section>
        ) : null}
      </div>
      <Toast key={toastKey} message={toast?.message} tone={toast?.tone} onDismiss={() => setToast(null)} />
    </div>
  );
}

function SectionBody({ section, notify }: { section: SectionKey; notify: Notify }) {
  switch (section) {
    case 'general':
      return <GeneralSection notify={notify} />;
    case 'recording':
      return <RecordingSection notify={notify} />;
    case 'detection':
      return <DetectionSection />;
    case 'audio':
      return <AudioSection />;
    case 'privacy':
      return <PrivacySection notify={notify} />;
    case 'account':
      return <AccountSection />;
    case 'about':
      return <AboutSection />;
  }
}

/** A switch bound to one boolean setting: stored first, then "saved"; a failed store shows nothing. */
function SettingSwitch({
  settingKey,
  defaultOn,
  label,
  hint,
  notify,
}: {
  settingKey: string;
  defaultOn: boolean;
  label: string;
  hint?: string;
  notify: Notify;
}) {
  const [value, update] = useSetting(settingKey, defaultOn ? 'true' : 'false');
  return (
    <Switch
      label={label}
      hint={hint}
      checked={value === 'true'}
      onChange={(on) => {
        update(on ? 'true' : 'false').then(
          () => notify(he.common.saved),
          () => {},
        );
      }}
    />
  );
}

// ---- General ----

function GeneralSection({ notify }: { notify: Notify }) {
  const g = s.general;
  const [autostart, updateAutostart] = useSetting('general.autostart', 'true');
  const me = useSession((st) => st.me);
  const refreshMe = useSession((st) => st.refreshMe);
  const { preference, setPreference } = useTheme();

  useEffect(() => {
    const sh = shell();
    if (!sh) return;
    let alive = true;
    sh.autostart
      .isEnabled()
      .then((enabled) => {
        if (alive) return updateAutostart(enabled ? 'true' : 'false');
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [updateAutostart]);

  const changeAutostart = (on: boolean) => {
    const sh = shell();
    const loginItem = sh ? () => (on ? sh.autostart.enable() : sh.autostart.disable()) : undefined;
    updateAutostart(on ? 'true' : 'false', loginItem).then(
      () => notify(he.common.saved),
      () => notify(he.errors.generic, 'error'),
    );
  };

  const changeAnalytics = (on: boolean) => {
    api
      .updateProfile({ analytics_enabled: on })
      .then(() => refreshMe())
      .then(
        () => notify(he.common.saved),
        () => {},
      );
  };

  const themes: { value: ThemePreference; label: string; description: string; icon: ReactNode }[] = [
    { value: 'light', label: g.themeLight, description: g.themeLightDescription, icon: <Sun size={20} aria-hidden="true" /> },
    { value: 'dark', label: g.themeDark, description: g.themeDarkDescription, icon: <Moon size={20} aria-hidden="true" /> },
    {
      value: 'system',
      label: g.themeSystem,
      description: hostOs() === 'windows' ? g.themeSystemDescription : g.themeSystemDescriptionOther,
      icon: <Monitor size={20} aria-hidden="true" />,
    },
  ];

  return (
    <div className="settings-rows">
      <Switch label={g.autostart} hint={g.autostartHint} checked={autostart === 'true'} onChange={changeAutostart} />
      <SettingSwitch settingKey="general.startMinimized" defaultOn={false} label={g.startMinimized} notify={notify} />
      <SettingSwitch settingKey="general.closeToTray" defaultOn label={g.closeToTray} notify={notify} />
      <SettingSwitch
        settingKey="general.notifications"
        defaultOn
        label={g.notifications}
        hint={g.notificationsHint}
        notify={notify}
      />
      <SettingSwitch settingKey="general.hideSensitiveOnLock" defaultOn label={g.hideSensitiveOnLock} notify={notify} />
      <Switch
        label={g.analytics}
        hint={g.analyticsHint}
        checked={me?.profile.analytics_enabled ?? false}
        onChange={changeAnalytics}
      />
      <hr className="settings-divider" />
      <h3 className="settings-subtitle">{g.theme}</h3>
      <p className="settings-text">{g.themeHint}</p>
      <div role="radiogroup" aria-label={g.theme} className="settings-theme">
        {themes.map((t) => (
          <button
            key={t.value}
            type="button"
            role="radio"
            aria-checked={preference === t.value}
            aria-label={t.description}
            title={t.description}
            className={['settings-theme-option', preference === t.value ? 'settings-theme-option-active' : ''].filter(Boolean).join(' ')}
            onClick={() => {
              setPreference(t.value).then(
                () => notify(he.common.saved),
                () => {},
              );
            }}
          >
            {t.icon}
            <span>{t.label}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

// ---- Recording ----

function RecordingSection({ notify }: { notify: Notify }) {
  const r = s.recording;
  const [cleanupPending, setCleanupPending] = useState(false);

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    bridge
      .pendingDiscardTombstones(1)
      .then((list) => {
        if (alive) setCleanupPending(Array.isArray(list) && list.length > 0);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div className="settings-rows">
      {cleanupPending ? <Banner tone="warning" text={he.recording.discardCleanupPending} /> : null}
      <SettingSwitch settingKey="recording.widget" defaultOn label={r.widget} notify={notify} />
      <SettingSwitch settingKey="recording.quickNote" defaultOn label={r.quickNote} notify={notify} />
      <SettingSwitch settingKey="recording.silenceWarnings" defaultOn label={r.silenceWarnings} notify={notify} />
    </div>
  );
}

// ---- Detection ----

const PLATFORMS = [
  { key: 'zoom', label: s.detection.zoom },
  { key: 'google_meet', label: s.detection.googleMeet },
  { key: 'teams', label: s.detection.teams },
] as const;
const MODES = ['ask', 'automatic', 'off'] as const;
type Mode = (typeof MODES)[number];

function asMode(value: unknown): Mode {
  return (MODES as readonly unknown[]).includes(value) ? (value as Mode) : 'ask';
}

function DetectionSection() {
  const [modes, setModes] = useState<Record<string, Mode>>({});

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    Promise.all(PLATFORMS.map((p) => bridge.getSetting(`detection.${p.key}`)))
      .then((values) => {
        if (!alive) return;
        const loaded: Record<string, Mode> = {};
        PLATFORMS.forEach((p, i) => {
          loaded[p.key] = asMode(values[i]);
        });
        setModes((current) => ({ ...loaded, ...current }));
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const choose = (platform: string, mode: Mode) => {
    setModes((current) => ({ ...current, [platform]: mode }));
    if (isDesktop()) bridge.setDetectionMode(platform, mode).catch(() => {});
  };

  return (
    <div className="settings-rows">
      <p className="settings-text">{s.detection.hint}</p>
      {PLATFORMS.map((p) => (
        <fieldset key={p.key} className="settings-group">
          <legend className="settings-subtitle">{p.label}</legend>
          <div role="radiogroup" aria-label={p.label} className="settings-choices">
            {MODES.map((mode) => (
              <label key={mode} className="settings-choice">
                <input
                  type="radio"
                  name={`detection-${p.key}`}
                  value={mode}
                  checked={(modes[p.key] ?? 'ask') === mode}
                  onChange={() => choose(p.key, mode)}
                />
                <span className="settings-choice-text">
                  <span className="settings-choice-label">{he.detectionModes[mode]}</span>
                  <span className="settings-choice-hint">{he.detectionModes[`${mode}Hint`]}</span>
                </span>
              </label>
            ))}
          </div>
        </fieldset>
      ))}
    </div>
  );
}

// ---- Audio ----

const CHANNEL_LABEL: Record<ChannelName, string> = {
  microphone: he.recording.micChannel,
  system: he.recording.systemChannel,
};

/** The result line of one channel's test: each channel names its own result. */
export function channelTestResult(channel: ChannelName, peak: number | null): { passed: boolean; text: string } {
  const passed = peak !== null && peak > SETTINGS_PASS_PEAK;
  if (channel === 'microphone') {
    return { passed, text: passed ? he.onboarding.microphone.granted : s.audio.testFailedMic };
  }
  return { passed, text: passed ? he.onboarding.systemAudio.passed : s.audio.testFailedSystem };
}

function deviceOptions(devices: AudioDevice[]) {
  return [{ value: '', label: s.audio.systemDefault }, ...devices.map((d) => ({ value: d.id, label: d.name }))];
}

function AudioSection() {
  const a = s.audio;
  const [microphone, setMicrophone] = useSetting('audio.microphone', '');
  const [output, setOutput] = useSetting('audio.output', '');
  const [inputs, setInputs] = useState<AudioDevice[]>([]);
  const [outputs, setOutputs] = useState<AudioDevice[]>([]);
  const [levels, setLevels] = useState<Record<ChannelName, number>>({ microphone: 0, system: 0 });
  const [testing, setTesting] = useState<ChannelName | null>(null);
  const [result, setResult] = useState<{ passed: boolean; text: string } | null>(null);

  const loadDevices = useCallback(() => {
    if (!isDesktop()) return;
    void Promise.all([bridge.listAudioDevices(true), bridge.listAudioDevices(false)])
      .then(([capture, render]) => {
        setInputs(Array.isArray(capture) ? capture : []);
        setOutputs(Array.isArray(render) ? render : []);
      })
      .catch(() => {});
  }, []);

  useEffect(() => loadDevices(), [loadDevices]);

  const runTest = async (channel: ChannelName) => {
    if (testing) return;
    setTesting(channel);
    setResult(null);
    const device = channel === 'microphone' ? microphone : output;
    let peak: number | null = null;
    try {
      peak = (await bridge.testAudioChannel(channel, device === '' ? undefined : device, TEST_SECONDS)) ?? 0;
      setLevels((current) => ({ ...current, [channel]: peak ?? 0 }));
    } catch {
      peak = null;
    }
    setResult(channelTestResult(channel, peak));
    setTesting(null);
  };

  return (
    <div className="settings-rows">
      <Field label={a.microphone}>
        {(control) => (
          <Select
            {...control}
            options={deviceOptions(inputs)}
            value={microphone}
            onChange={(e) => void setMicrophone(e.target.value).catch(() => {})}
          />
        )}
      </Field>
      <Field label={a.outputDevice}>
        {(control) => (
          <Select
            {...control}
            options={deviceOptions(outputs)}
            value={output}
            onChange={(e) => void setOutput(e.target.value).catch(() => {})}
          />
        )}
      </Field>
      <div>
        <Button variant="text" onClick={loadDevices}>
          {a.refreshDevices}
        </Button>
      </div>
      <div className="settings-meters">
        <LevelMeter label={CHANNEL_LABEL.microphone} level={levels.microphone} />
        <LevelMeter label={CHANNEL_LABEL.system} level={levels.system} />
      </div>
      <div className="settings-buttons">
        {(['microphone', 'system'] as const).map((channel) => (
          <Button
            key={channel}
            variant="secondary"
            busy={testing === channel}
            disabled={testing !== null && testing !== channel}
            onClick={() => void runTest(channel)}
          >
            {`${CHANNEL_LABEL[channel]} · ${a.test}`}
          </Button>
        ))}
      </div>
      <p className="settings-result" role="status">
        {result ? (
          <span className={result.passed ? 'settings-result-passed' : 'settings-result-failed'}>{result.text}</span>
        ) : null}
      </p>
      <p className="settings-note">{a.fallback}</p>
    </div>
  );
}

// ---- Privacy ----

const RETENTION_DAYS = ['7', '30', '90', '365'] as const;

/**
 * How many recordings still wait for their audio to reach the service, including those whose next
 * try is not due yet; null when that cannot be read.
 */
async function recordingsAwaitingUpload(): Promise<number | null> {
  try {
    const counts = await bridge.countUndeliveredRecordings();
    return typeof counts?.recordings === 'number' ? counts.recordings : null;
  } catch {
    return null;
  }
}

function PrivacySection({ notify }: { notify: Notify }) {
  const p = s.privacy;
  const [usage, setUsage] = useState<number | null>(null);
  const [retention, setRetention] = useSetting('privacy.retentionDays', '90');
  const [step, setStep] = useState<'closed' | 'confirm' | 'pending'>('closed');
  // null: the count could not be read, so the warning names no number.
  const [pendingCount, setPendingCount] = useState<number | null>(0);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    bridge
      .localStorageUsage()
      .then((bytes) => {
        if (alive && typeof bytes === 'number') setUsage(bytes);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const deleteAll = async () => {
    setBusy(true);
    try {
      await bridge.deleteAllLocalAudio();
      setStep('closed');
      setUsage(0);
      notify(he.common.saved);
    } catch {
      // the dialog stays open
    } finally {
      setBusy(false);
    }
  };

  const confirmFirst = async () => {
    setBusy(true);
    const waiting = await recordingsAwaitingUpload();
    setBusy(false);
    // Audio the service has not received is lost for good: when the count is unknown, ask again.
    if (waiting === null || waiting > 0) {
      setPendingCount(waiting);
      setStep('pending');
      return;
    }
    await deleteAll();
  };

  const retentionOptions = [
    ...RETENTION_DAYS.map((d) => ({ value: d, label: interpolate(p.autoDeleteDays, { days: d }) })),
    { value: '0', label: p.autoDeleteNever },
  ];

  return (
    <div className="settings-rows">
      <p className="settings-text">
        {p.usedSpace}: {usage === null ? '—' : <Ltr>{formatBytes(usage)}</Ltr>}
      </p>
      <Field label={p.autoDelete}>
        {(control) => (
          <Select
            {...control}
            options={retentionOptions}
            value={retention}
            onChange={(e) => void setRetention(e.target.value).catch(() => {})}
          />
        )}
      </Field>
      <p className="settings-text">{p.keepLocalAudioHint}</p>
      <div>
        <Button variant="destructive" onClick={() => setStep('confirm')}>
          {p.deleteNow}
        </Button>
      </div>
      <p className="settings-note">{p.cloudRetention}</p>
      <ConfirmDialog
        open={step === 'confirm'}
        title={p.deleteNow}
        body={p.deleteNowConfirm}
        confirmLabel={he.common.delete}
        destructive
        busy={busy}
        onConfirm={() => void confirmFirst()}
        onCancel={() => setStep('closed')}
      />
      <ConfirmDialog
        open={step === 'pending'}
        title={p.deletePendingTitle}
        body={
          pendingCount === null
            ? p.deletePendingUnknown
            : withLtr(p.deletePendingConfirm, { count: pendingCount })
        }
        confirmLabel={he.common.delete}
        destructive
        busy={busy}
        onConfirm={() => void deleteAll()}
        onCancel={() => setStep('closed')}
      />
    </div>
  );
}

// ---- Account ----

function AccountSection() {
  const ac = s.account;
  const me = useSession((st) => st.me);
  const signOut = useSession((st) => st.signOut);
  const navigate = useNavigate();
  const [exporting, setExporting] = useState(false);
  const [downloadUrl, setDownloadUrl] = useState<string | null>(null);

  const exportAll = async () => {
    setExporting(true);
    try {
      const job = await api.exportAccount();
      if (job?.download_url) setDownloadUrl(job.download_url);
    } catch {
      // nothing to show
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="settings-rows">
      <Field label={ac.email}>
        {(control) => <TextInput {...control} readOnly dir="ltr" value={me?.profile.email ?? ''} />}
      </Field>
      <div className="settings-row-action">
        <Button variant="secondary" busy={exporting} onClick={() => void exportAll()}>
          {ac.exportData}
        </Button>
        <p className="settings-text">{ac.exportHint}</p>
        {downloadUrl ? (
          <a
            href={downloadUrl}
            target="_blank"
            rel="noopener noreferrer"
            onClick={(e) => {
              e.preventDefault();
              openExternal(downloadUrl);
            }}
          >
            {ac.exportReady}
          </a>
        ) : null}
      </div>
      <div className="settings-buttons">
        <Button variant="secondary" onClick={() => void signOut()}>
          {ac.signOut}
        </Button>
        <Button variant="secondary" onClick={() => void api.logoutEverywhere().catch(() => {})}>
          {ac.signOutAll}
        </Button>
        <Button variant="destructive" onClick={() => navigate('/delete-account')}>
          {ac.deleteAccount}
        </Button>
      </div>
    </div>
  );
}

// ---- About ----

function AboutSection() {
  const ab = s.about;
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    bridge
      .appVersion()
      .then((v) => {
        if (alive && typeof v === 'string') setVersion(v);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const links = [
    { label: ab.terms, page: 'terms' },
    { label: ab.privacy, page: 'privacy' },
    { label: ab.recordingNotice, page: 'recording-notice' },
  ] as const;

  return (
    <div className="settings-rows">
      <p className="settings-text">
        {ab.version}: <span dir="ltr">{version ?? '—'}</span>
      </p>
      <div className="settings-links">
        {links.map((l) => (
          <Button key={l.page} variant="text" onClick={() => openExternal(legalPageUrl(l.page))}>
            {l.label}
          </Button>
        ))}
      </div>
    </div>
  );
}
