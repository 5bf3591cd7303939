export type HostOs = 'windows' | 'macos' | 'other';

interface UserAgentData {
  platform?: string;
}

export function hostOs(nav: Navigator | undefined = typeof navigator === 'undefined' ? undefined : navigator): HostOs {
  if (!nav) return 'other';
  const hints = (nav as Navigator & { userAgentData?: UserAgentData }).userAgentData;
  const platform = hints?.platform || nav.platform || '';
  const ua = nav.userAgent || '';
  if (/mac/i.test(platform) || /macos/i.test(platform) || ua.includes('Mac OS X')) return 'macos';
  if (/win/i.test(platform) || ua.includes('Windows')) return 'windows';
  return 'other';
}

export function microphonePrivacySettingsUrl(os: HostOs = hostOs()): string {
  return os === 'macos'
    ? 'x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone'
    : 'ms-settings:privacy-microphone';
}

// Windows has no separate screen-recording page; its microphone page is opened instead.
export function screenRecordingPrivacySettingsUrl(os: HostOs = hostOs()): string {
  return os === 'macos'
    ? 'x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture'
    : 'ms-settings:privacy-microphone';
}
