import { he } from '@tovelin/shared-config';

export function AuthScreen({ mode }: { mode: 'signIn' | 'signUp' }) {
  return (
    <div className="centred-page">
      <div className="ui-card centred-card auth-card" data-mode={mode}>
        <h1 className="card-title">{he.auth.welcomeTitle}</h1>
      </div>
    </div>
  );
}
