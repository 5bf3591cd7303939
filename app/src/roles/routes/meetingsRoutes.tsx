// Routes of the meetings area (home, the meetings list, processing, meeting detail), inside the
// signed-in frame.
import { Navigate, Route, useParams } from 'react-router';
import { HomeScreen } from '../../screens/home/HomeScreen';
import { MeetingsScreen } from '../../screens/meetings/MeetingsScreen';
import { ProcessingScreen } from '../../screens/meetings/ProcessingScreen';
import { MeetingDetailScreen } from '../../screens/meetings/detail/MeetingDetailScreen';

function ProcessingRoute() {
  const { id } = useParams();
  // A new meeting id is a new screen: its status poll and stage memory start afresh.
  return <ProcessingScreen key={id ?? ''} meetingId={id ?? ''} />;
}

function MeetingDetailRoute() {
  const { id } = useParams();
  return <MeetingDetailScreen key={id ?? ''} />;
}

// The former search and questions pages now live in the meetings list.
export const RETIRED_SEARCH_PATHS = ['/search', '/questions', '/search-and-questions', '/global-search', '/global-questions'];

export function meetingsRoutes() {
  return (
    <>
      <Route index element={<HomeScreen />} />
      <Route path="/meetings" element={<MeetingsScreen />} />
      <Route path="/meetings/:id" element={<MeetingDetailRoute />} />
      <Route path="/processing/:id" element={<ProcessingRoute />} />
      {RETIRED_SEARCH_PATHS.map((path) => (
        <Route key={path} path={path} element={<Navigate to="/meetings" replace />} />
      ))}
    </>
  );
}
