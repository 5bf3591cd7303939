// Routes of the settings area (settings with its `section` query, account deletion), inside the
// signed-in frame.
import { Route } from 'react-router';
import { SettingsScreen } from '../../screens/settings/SettingsScreen';
import { DeleteAccountScreen } from '../../screens/settings/DeleteAccountScreen';

export function settingsRoutes() {
  return (
    <>
      <Route path="/settings" element={<SettingsScreen />} />
      <Route path="/delete-account" element={<DeleteAccountScreen />} />
    </>
  );
}
