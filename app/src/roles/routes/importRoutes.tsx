// Route of the audio import screen, inside the signed-in frame.
import { Route } from 'react-router';
import { ImportScreen } from '../../screens/import/ImportScreen';

export function importRoutes() {
  return <Route path="/import" element={<ImportScreen />} />;
}
