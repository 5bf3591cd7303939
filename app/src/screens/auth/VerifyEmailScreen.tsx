// After sign-up: where the verification link went, and a resend with a 60-second cooldown.
import { useEffect, useRef, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { he } from '@tovelin/shared-config';
import { supabase } from '../../api/authClient';
import { Button } from '../../components/ui/Button';
import { Ltr } from '../../components/ui/Display';
import { withLtr } from '../../components/ltrText';
import { VERIFY_REDIRECT } from './AuthScreen';

export const RESEND_COOLDOWN_SECONDS = 60;

function addressFromState(state: unknown): string | null {
  if (typeof state === 'object' && state !== null && 'email' in state) {
    const email = (state as { email: unknown }).email;
    if (typeof email === 'string' && email.length > 0) return email;
  }
  return null;
}

export function VerifyEmailScreen() {
  const location = useLocation();
  const email = addressFromState(location.state);
  const [cooldown, setCooldown] = useState(0);
  const [resent, setResent] = useState(false);
  // Guards against a second press before the disabled state has rendered.
  const cooling = useRef(false);

  useEffect(() => {
    if (cooldown <= 0) {
      cooling.current = false;
      return;
    }
    const timer = setTimeout(() => setCooldown((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [cooldown]);

  const resend = () => {
    if (cooling.current || !email) return;
    cooling.current = true;
    void supabase.auth
      .resend({ type: 'signup', email, options: { emailRedirectTo: VERIFY_REDIRECT } })
      .catch(() => {});
    setResent(true);
    setCooldown(RESEND_COOLDOWN_SECONDS);
  };

  return (
    <div className="centred-page">
      <div className="ui-card centred-card auth-card">
        <div className="auth-head">
          <h1 className="card-title">{he.auth.verify.title}</h1>
        </div>
        <p>{he.auth.verify.body}</p>
        {email ? (
          <p className="auth-address">
            <Ltr>
              <strong>{email}</strong>
            </Ltr>
          </p>
        ) : null}
        <p className="field-hint">{he.auth.verify.checkSpam}</p>
        {resent ? (
          <p role="status" className="auth-note">
            {he.auth.verify.resent}
          </p>
        ) : null}
        <Button variant="secondary" fullWidth disabled={cooldown > 0} onClick={resend}>
          {cooldown > 0 ? withLtr(he.auth.verify.resendIn, { seconds: cooldown }) : he.auth.verify.resend}
        </Button>
        <div className="auth-links">
          <Link to="/signin">{he.auth.backToSignIn}</Link>
        </div>
      </div>
    </div>
  );
}
