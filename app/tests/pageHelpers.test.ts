import { describe, expect, it } from 'vitest';
import { fireEvent } from '@testing-library/react';
import { initFocusModality } from '../src/lib/focusModality';
import { hostOs, microphonePrivacySettingsUrl, screenRecordingPrivacySettingsUrl } from '../src/lib/hostOs';

const modality = () => document.documentElement.getAttribute('data-focus-modality');

describe('focus modality', () => {
  it('shows outlines after navigation keys only, and hides them after a pointer press or leaving the window', () => {
    initFocusModality();
    initFocusModality();
    expect(modality()).toBe('pointer');
    const steps: [() => void, string][] = [
      [() => fireEvent.keyDown(window, { key: 'a' }), 'pointer'],
      [() => fireEvent.keyDown(window, { key: 'Tab', altKey: true }), 'pointer'],
      [() => fireEvent.keyDown(window, { key: 'Tab', ctrlKey: true }), 'pointer'],
      [() => fireEvent.keyDown(window, { key: 'ArrowDown', metaKey: true }), 'pointer'],
      [() => fireEvent.keyDown(window, { key: 'Tab' }), 'keyboard'],
      [() => fireEvent.pointerDown(window), 'pointer'],
      [() => fireEvent.keyDown(window, { key: 'Escape' }), 'keyboard'],
      [() => fireEvent.blur(window), 'pointer'],
      [() => fireEvent.keyDown(window, { key: 'PageDown' }), 'keyboard'],
    ];
    for (const [act, expected] of steps) {
      act();
      expect(modality()).toBe(expected);
    }
  });
});

describe('hostOs and the privacy pages', () => {
  const nav = (platform: string, userAgent: string, hints?: string) =>
    ({ platform, userAgent, userAgentData: hints === undefined ? undefined : { platform: hints } }) as unknown as Navigator;
  it.each<[Navigator, string]>([
    [nav('Win32', 'Mozilla/5.0 (Windows NT 10.0)'), 'windows'],
    [nav('', '', 'Windows'), 'windows'],
    [nav('MacIntel', ''), 'macos'],
    [nav('', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)'), 'macos'],
    [nav('Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)'), 'other'],
    [nav('Linux', '', 'macOS'), 'macos'],
  ])('%o is %s', (n, expected) => {
    expect(hostOs(n)).toBe(expected);
  });

  it.each<['windows' | 'macos' | 'other', string, string]>([
    ['macos', 'x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone', 'x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture'],
    ['windows', 'ms-settings:privacy-microphone', 'ms-settings:privacy-microphone'],
    ['other', 'ms-settings:privacy-microphone', 'ms-settings:privacy-microphone'],
  ])('%s opens %s and %s', (os, mic, screen) => {
    expect(microphonePrivacySettingsUrl(os)).toBe(mic);
    expect(screenRecordingPrivacySettingsUrl(os)).toBe(screen);
  });
});
