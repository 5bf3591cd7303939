import { he } from '@tovelin/shared-config';
import { Placeholder } from '../../roles/routes/Placeholder';

export function OnboardingScreen() {
  return <Placeholder title={he.onboarding.title} />;
}
