import { he } from '@tovelin/shared-config';
import { Placeholder } from '../../roles/routes/Placeholder';

export function VerifyEmailScreen() {
  return <Placeholder title={he.auth.verify.title} />;
}
