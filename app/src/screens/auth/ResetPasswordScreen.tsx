import { he } from '@tovelin/shared-config';
import { Placeholder } from '../../roles/routes/Placeholder';

export function ResetPasswordScreen() {
  return <Placeholder title={he.auth.reset.requestTitle} />;
}
