// Routes of the people-and-companies area, inside the signed-in frame. Owned by the entity
// screens; replace the placeholders with the real screens.
import { Route } from 'react-router';
import { he } from '@tovelin/shared-config';
import { Placeholder } from './Placeholder';

function EntitiesScreen() {
  return <Placeholder title={he.nav.entities} />;
}

function EntityDetailScreen() {
  return <Placeholder title={he.nav.entities} />;
}

export function entitiesRoutes() {
  return (
    <>
      <Route path="/entities" element={<EntitiesScreen />} />
      <Route path="/entities/:id" element={<EntityDetailScreen />} />
    </>
  );
}
