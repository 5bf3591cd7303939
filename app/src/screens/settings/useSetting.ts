// One key of the native settings table as component state: the default until the stored value is
// read, then the stored value; an update shows the new value at once and then stores it. Outside the
// shell there is no table, so values live only as long as the component.
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, isDesktop } from '../../lib/bridge';

export type SettingUpdate = (value: string, before?: () => Promise<void>) => Promise<void>;

export function useSetting(key: string, defaultValue: string): [string, SettingUpdate] {
  const [value, setValue] = useState(defaultValue);
  // A change made before the read answers wins over the stored value the read brings back.
  const changed = useRef(false);

  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    bridge
      .getSetting(key)
      .then((stored) => {
        if (alive && !changed.current && stored !== null && stored !== undefined) setValue(stored);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [key]);

  const update = useCallback<SettingUpdate>(
    async (next, before) => {
      changed.current = true;
      setValue(next);
      if (!isDesktop()) return;
      if (before) await before();
      await bridge.setSetting(key, next);
    },
    [key],
  );

  return [value, update];
}
