import { useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import { Button } from '../components/ui/Button';

export function NotFound() {
  const navigate = useNavigate();
  return (
    <div className="centred-page">
      <div className="ui-card centred-card">
        <h1 className="card-title">{he.errors.routeNotFound}</h1>
        <p>{he.errors.routeNotFoundBody}</p>
        <Button onClick={() => navigate('/')}>{he.errors.goHome}</Button>
      </div>
    </div>
  );
}
