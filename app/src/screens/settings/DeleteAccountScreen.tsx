// Account deletion in two steps: what will be lost, then the typed confirmation word and the
// password. After the service deleted the account the local data is wiped before the sign-out, so
// nothing readable stays on the machine.
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import { api } from '../../api';
import { isApiError } from '../../lib/apiError';
import { bridge, isDesktop } from '../../lib/bridge';
import { useSession } from '../../stores/session';
import { Banner, Button, Field, PageHeader, TextInput } from '../../components/ui';

const d = he.accountDeletion;

/** The text under the password field for a failed deletion, chosen by the service's error code. */
export function deletionErrorText(error: unknown): string {
  const code = isApiError(error) ? error.code : 'internal_error';
  if (code === 'forbidden') return he.auth.errors.invalidCredentials;
  if (code === 'rate_limited') return he.auth.errors.rateLimited;
  if (code === 'offline') return he.auth.errors.offline;
  return he.auth.errors.generic;
}

export function DeleteAccountScreen() {
  const navigate = useNavigate();
  const signOut = useSession((st) => st.signOut);
  const [step, setStep] = useState<1 | 2>(1);
  const [word, setWord] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const matches = word === d.confirmWord;
  const ready = matches && password.length > 0;

  const submit = async () => {
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    try {
      await api.deleteAccount({ confirmation: word, password });
    } catch (e) {
      setError(deletionErrorText(e));
      setBusy(false);
      return;
    }
    if (isDesktop()) await bridge.wipeLocalData().catch(() => {});
    await signOut().catch(() => {});
    navigate('/signin', { replace: true });
  };

  return (
    <div className="settings-screen">
      <PageHeader title={d.title} />
      <section className="ui-card settings-card">
        <div className="settings-rows">
          <Banner tone="error" text={d.warning} />
          <div>
            <p className="settings-text">{d.listTitle}</p>
            <ul>
              {d.items.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
          </div>
          {step === 1 ? (
            <div className="settings-buttons">
              <Button variant="secondary" onClick={() => navigate(-1)}>
                {he.common.cancel}
              </Button>
              <Button variant="destructive" onClick={() => setStep(2)}>
                {d.step1Continue}
              </Button>
            </div>
          ) : (
            <form
              className="settings-rows"
              onSubmit={(e) => {
                e.preventDefault();
                void submit();
              }}
            >
              <h2 className="settings-subtitle">{d.step2Title}</h2>
              <p className="settings-text">{d.step2Body}</p>
              <Field label={d.confirmWord} error={word !== '' && !matches ? d.confirmMismatch : undefined}>
                {(control) => (
                  <TextInput
                    {...control}
                    value={word}
                    placeholder={d.confirmPlaceholder}
                    autoComplete="off"
                    onChange={(e) => setWord(e.target.value)}
                  />
                )}
              </Field>
              <Field label={d.passwordLabel} hint={d.passwordHint} error={error ?? undefined}>
                {(control) => (
                  <TextInput
                    {...control}
                    type="password"
                    value={password}
                    autoComplete="current-password"
                    dir="ltr"
                    onChange={(e) => setPassword(e.target.value)}
                  />
                )}
              </Field>
              <div className="settings-buttons">
                <Button type="button" variant="secondary" disabled={busy} onClick={() => setStep(1)}>
                  {he.common.back}
                </Button>
                <Button type="submit" variant="destructive" disabled={!ready} busy={busy}>
                  {d.finalAction}
                </Button>
              </div>
            </form>
          )}
        </div>
      </section>
    </div>
  );
}
