// Route of the audio import screen, inside the signed-in frame. Owned by the import screen; replace
// the placeholder with the real screen.
import { Route } from 'react-router';
import { he } from '@tovelin/shared-config';
import { Placeholder } from './Placeholder';

function ImportScreen() {
  return <Placeholder title={he.import.title} />;
}

export function importRoutes() {
  return <Route path="/import" element={<ImportScreen />} />;
}
