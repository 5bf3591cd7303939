// Routes of the people-and-companies area, inside the signed-in frame.
import { Route, useParams } from 'react-router';
import { EntitiesScreen } from '../../screens/entities/EntitiesScreen';
import { EntityDetailScreen } from '../../screens/entities/EntityDetailScreen';

function EntityDetailRoute() {
  const { id } = useParams();
  return <EntityDetailScreen key={id ?? ''} />;
}

export function entitiesRoutes() {
  return (
    <>
      <Route path="/entities" element={<EntitiesScreen />} />
      <Route path="/entities/:id" element={<EntityDetailRoute />} />
    </>
  );
}
