// The e-mail and password fields of the auth cards: left-to-right text with the right autocompletion.
import { he } from '@tovelin/shared-config';
import { Field } from '../../components/ui/Field';
import { TextInput } from '../../components/ui/Inputs';

interface TextFieldProps {
  value: string;
  onChange(value: string): void;
  error?: string | undefined;
}

export function EmailField({ value, onChange, error }: TextFieldProps) {
  return (
    <Field label={he.auth.email} error={error}>
      {(control) => (
        <TextInput
          {...control}
          type="email"
          dir="ltr"
          autoComplete="email"
          placeholder={he.auth.emailPlaceholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </Field>
  );
}

export function PasswordField({
  label,
  hint,
  autoComplete,
  value,
  onChange,
  error,
}: TextFieldProps & { label: string; hint?: string | undefined; autoComplete: 'current-password' | 'new-password' }) {
  return (
    <Field label={label} hint={hint} error={error}>
      {(control) => (
        <TextInput
          {...control}
          type="password"
          dir="ltr"
          autoComplete={autoComplete}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    </Field>
  );
}
