// Routes of the meetings area (home, the meetings list, processing, meeting detail), inside the
// signed-in frame. Owned by the meetings screens; replace the placeholders with the real screens.
import { Navigate, Route, useParams } from 'react-router';
import { he } from '@tovelin/shared-config';
import { Placeholder } from './Placeholder';

function HomeScreen() {
  return <Placeholder title={he.nav.home} />;
}

function MeetingsScreen() {
  return <Placeholder title={he.nav.meetings} />;
}

function MeetingDetailScreen() {
  return <Placeholder title={he.nav.meetings} />;
}

function ProcessingScreen({ meetingId }: { meetingId: string }) {
  return (
    <div data-meeting-id={meetingId}>
      <Placeholder title={he.nav.meetings} />
    </div>
  );
}

function ProcessingRoute() {
  const { id } = useParams();
  return <ProcessingScreen meetingId={id ?? ''} />;
}

// The former search and questions pages now live in the meetings list.
export const RETIRED_SEARCH_PATHS = ['/search', '/questions', '/search-and-questions', '/global-search', '/global-questions'];

export function meetingsRoutes() {
  return (
    <>
      <Route index element={<HomeScreen />} />
      <Route path="/meetings" element={<MeetingsScreen />} />
      <Route path="/meetings/:id" element={<MeetingDetailScreen />} />
      <Route path="/processing/:id" element={<ProcessingRoute />} />
      {RETIRED_SEARCH_PATHS.map((path) => (
        <Route key={path} path={path} element={<Navigate to="/meetings" replace />} />
      ))}
    </>
  );
}
