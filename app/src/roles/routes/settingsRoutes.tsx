// Routes of the settings area (settings with its `section` query, account deletion), inside the
// signed-in frame. Owned by the settings screens; replace the placeholders with the real screens.
import { Route } from 'react-router';
import { he } from '@tovelin/shared-config';
import { Placeholder } from './Placeholder';

function SettingsScreen() {
  return <Placeholder title={he.nav.settings} />;
}

function DeleteAccountScreen() {
  return <Placeholder title={he.nav.settings} />;
}

export function settingsRoutes() {
  return (
    <>
      <Route path="/settings" element={<SettingsScreen />} />
      <Route path="/delete-account" element={<DeleteAccountScreen />} />
    </>
  );
}
