// Sign-in and sign-up, one card with two modes.
import { useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import { LEGAL_VERSION } from '@tovelin/shared-types';
import { api } from '../../api';
import { supabase } from '../../api/authClient';
import { Banner, BrandLogo } from '../../components/ui/Display';
import { Button } from '../../components/ui/Button';
import { withLtr } from '../../components/ltrText';
import { legalPageUrl, openExternal } from '../../lib/opener';
import { useSession } from '../../stores/session';
import { authErrorCode, emailLooksValid, looksOffline, passwordProblem } from './authRules';
import { EmailField, PasswordField } from './fields';

export type AuthMode = 'signIn' | 'signUp';

export const VERIFY_REDIRECT = 'tovelin://auth/verify';

interface FieldErrors {
  email?: string;
  password?: string;
  confirm?: string;
  consent?: string;
}

export function validateAuthForm(
  mode: AuthMode,
  values: { email: string; password: string; confirm: string; consent: boolean },
): FieldErrors {
  const errors: FieldErrors = {};
  const email = values.email.trim();
  if (email === '') errors.email = he.auth.errors.emailRequired;
  else if (!emailLooksValid(email)) errors.email = he.auth.errors.emailInvalid;
  if (values.password === '') errors.password = he.auth.errors.passwordRequired;
  else if (mode === 'signUp' && passwordProblem(values.password)) errors.password = he.auth.errors.passwordWeak;
  if (mode === 'signUp') {
    if (values.confirm !== values.password) errors.confirm = he.auth.errors.passwordMismatch;
    if (!values.consent) errors.consent = he.auth.errors.consentRequired;
  }
  return errors;
}

function thrownMessage(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  if (looksOffline(message)) return he.auth.errors.offline;
  return `${he.auth.errors.generic} (${message})`;
}

export function AuthScreen({ mode }: { mode: AuthMode }) {
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [consent, setConsent] = useState(false);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const signUp = mode === 'signUp';

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (running.current) return;
    const found = validateAuthForm(mode, { email, password, confirm, consent });
    setErrors(found);
    setFormError(null);
    if (Object.keys(found).length > 0) return;
    running.current = true;
    setBusy(true);
    const address = email.trim();
    try {
      if (signUp) {
        const { error } = await supabase.auth.signUp({
          email: address,
          password,
          options: { emailRedirectTo: VERIFY_REDIRECT },
        });
        if (error) {
          setFormError(he.auth.errors[authErrorCode(error.message)]);
          return;
        }
        // Without a session yet this fails as unauthorized; the onboarding records it again.
        await api
          .acceptLegal({ terms_version: LEGAL_VERSION, privacy_version: LEGAL_VERSION, recording_notice_version: LEGAL_VERSION })
          .catch(() => {});
        navigate('/verify-email', { state: { email: address } });
      } else {
        const { data, error } = await supabase.auth.signInWithPassword({ email: address, password });
        if (error) {
          setFormError(he.auth.errors[authErrorCode(error.message)]);
          return;
        }
        if (data.session) {
          // Set at once: the library's state-change notice may still be queued, and routing must
          // not fall back to the sign-in table meanwhile.
          const store = useSession.getState();
          store.setSession(data.session);
          void store.refreshMe();
        }
        navigate('/');
      }
    } catch (err) {
      console.warn('auth_submit_failed', err);
      setFormError(thrownMessage(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const errorCount = Object.keys(errors).length;

  return (
    <div className="centred-page">
      <div className="ui-card centred-card auth-card" data-mode={mode}>
        <div className="auth-head">
          <BrandLogo size={72} />
          <h1 className="card-title">{he.auth.welcomeTitle}</h1>
          <p className="auth-subtitle">{he.auth.tagline}</p>
        </div>
        {errorCount > 0 ? (
          <p className="auth-summary" role="alert">
            {withLtr(he.a11y.errorSummary, { count: errorCount })}
          </p>
        ) : null}
        {formError ? <Banner tone="error" text={formError} /> : null}
        <form className="auth-form" noValidate onSubmit={(e) => void submit(e)}>
          <EmailField value={email} onChange={setEmail} error={errors.email} />
          <PasswordField
            label={he.auth.password}
            hint={signUp ? he.auth.passwordHint : undefined}
            autoComplete={signUp ? 'new-password' : 'current-password'}
            value={password}
            onChange={setPassword}
            error={errors.password}
          />
          {signUp ? (
            <>
              <PasswordField
                label={he.auth.passwordConfirm}
                autoComplete="new-password"
                value={confirm}
                onChange={setConfirm}
                error={errors.confirm}
              />
              <div className="field">
                <label className="auth-consent">
                  <input
                    type="checkbox"
                    checked={consent}
                    aria-invalid={errors.consent ? true : undefined}
                    aria-describedby={errors.consent ? 'auth-consent-error' : undefined}
                    onChange={(e) => setConsent(e.target.checked)}
                  />
                  <span>
                    {he.auth.legalConsent}{' '}
                    <a href={legalPageUrl('terms')} onClick={(e) => (e.preventDefault(), openExternal(legalPageUrl('terms')))}>
                      {he.auth.termsLink}
                    </a>{' '}
                    {he.auth.and}{' '}
                    <a href={legalPageUrl('privacy')} onClick={(e) => (e.preventDefault(), openExternal(legalPageUrl('privacy')))}>
                      {he.auth.privacyLink}
                    </a>
                  </span>
                </label>
                {errors.consent ? (
                  <p className="field-error" id="auth-consent-error" role="alert">
                    {errors.consent}
                  </p>
                ) : null}
              </div>
            </>
          ) : null}
          <Button type="submit" fullWidth busy={busy}>
            {signUp ? he.auth.signUp : he.auth.signIn}
          </Button>
        </form>
        <div className="auth-links">
          {signUp ? (
            <Link to="/signin">{he.auth.haveAccount}</Link>
          ) : (
            <>
              <Link to="/signup">{he.auth.noAccount}</Link>
              <Link to="/reset-password">{he.auth.forgotPassword}</Link>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
