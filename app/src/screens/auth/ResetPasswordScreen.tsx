// Password reset. Signed out: ask for a reset link, never telling whether the address has an
// account. Signed in (the reset link signs the user in before it lands here): choose the new
// password.
import { useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import { supabase } from '../../api/authClient';
import { Banner } from '../../components/ui/Display';
import { Button } from '../../components/ui/Button';
import { useSession } from '../../stores/session';
import { authErrorCode, looksOffline, passwordProblem } from './authRules';
import { EmailField, PasswordField } from './fields';

export const RESET_REDIRECT = 'tovelin://auth/reset';

function RequestLink() {
  const [email, setEmail] = useState('');
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await supabase.auth.resetPasswordForEmail(email.trim(), { redirectTo: RESET_REDIRECT });
    } catch {
      // the same answer whatever happened
    } finally {
      setBusy(false);
      setSent(true);
    }
  };

  return (
    <>
      <div className="auth-head">
        <h1 className="card-title">{he.auth.reset.requestTitle}</h1>
      </div>
      {sent ? (
        <p role="status">{he.auth.reset.requestSent}</p>
      ) : (
        <>
          <p>{he.auth.reset.requestBody}</p>
          <form className="auth-form" noValidate onSubmit={(e) => void submit(e)}>
            <EmailField value={email} onChange={setEmail} />
            <Button type="submit" fullWidth busy={busy}>
              {he.auth.reset.requestAction}
            </Button>
          </form>
        </>
      )}
      <div className="auth-links">
        <Link to="/signin">{he.auth.backToSignIn}</Link>
      </div>
    </>
  );
}

function updateFailureText(message: string, status: number | undefined): string {
  if (looksOffline(message)) return he.auth.errors.offline;
  // The session the link made has ended or was never valid.
  if (status === 401 || status === 403 || /session/i.test(message)) return he.auth.reset.linkExpired;
  const key = authErrorCode(message);
  return key === 'passwordWeak' || key === 'rateLimited' ? he.auth.errors[key] : he.auth.errors.generic;
}

function ChooseNewPassword() {
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [errors, setErrors] = useState<{ password?: string; confirm?: string }>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (running.current) return;
    const found: { password?: string; confirm?: string } = {};
    if (password === '') found.password = he.auth.errors.passwordRequired;
    else if (passwordProblem(password)) found.password = he.auth.errors.passwordWeak;
    if (confirm !== password) found.confirm = he.auth.errors.passwordMismatch;
    setErrors(found);
    setFormError(null);
    if (Object.keys(found).length > 0) return;
    running.current = true;
    setBusy(true);
    try {
      const { error } = await supabase.auth.updateUser({ password });
      if (error) setFormError(updateFailureText(error.message, error.status));
      else setDone(true);
    } catch (err) {
      setFormError(updateFailureText(err instanceof Error ? err.message : String(err), undefined));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <>
      <div className="auth-head">
        <h1 className="card-title">{he.auth.reset.newTitle}</h1>
      </div>
      {done ? (
        <>
          <p role="status">{he.auth.reset.success}</p>
          <Button onClick={() => navigate('/')}>{he.errors.goHome}</Button>
        </>
      ) : (
        <>
          {formError ? <Banner tone="error" text={formError} /> : null}
          <form className="auth-form" noValidate onSubmit={(e) => void submit(e)}>
            <PasswordField
              label={he.auth.reset.newPassword}
              hint={he.auth.passwordHint}
              autoComplete="new-password"
              value={password}
              onChange={setPassword}
              error={errors.password}
            />
            <PasswordField
              label={he.auth.passwordConfirm}
              autoComplete="new-password"
              value={confirm}
              onChange={setConfirm}
              error={errors.confirm}
            />
            <Button type="submit" fullWidth busy={busy}>
              {he.auth.reset.newAction}
            </Button>
          </form>
        </>
      )}
    </>
  );
}

/** `standalone`: signed in but outside the frame (the user has not been through onboarding yet). */
export function ResetPasswordScreen({ standalone = false }: { standalone?: boolean }) {
  const signedIn = useSession((s) => s.session !== null);
  if (signedIn && standalone) {
    return (
      <div className="centred-page">
        <div className="ui-card centred-card auth-card">
          <ChooseNewPassword />
        </div>
      </div>
    );
  }
  if (signedIn) {
    return (
      <div className="ui-card auth-card auth-card-inline">
        <ChooseNewPassword />
      </div>
    );
  }
  return (
    <div className="centred-page">
      <div className="ui-card centred-card auth-card">
        <RequestLink />
      </div>
    </div>
  );
}
