// Routes of the sign-in area: the signed-out table (sign-in, sign-up, e-mail verification, password
// reset) and, for a signed-in user, the reset screen that a reset link leads to after it has signed
// the user in (inside the frame, or on its own while the user still has to go through onboarding).
// Owned by the auth screens.
import { Navigate, Route } from 'react-router';
import { AuthScreen } from '../../screens/auth/AuthScreen';
import { VerifyEmailScreen } from '../../screens/auth/VerifyEmailScreen';
import { ResetPasswordScreen } from '../../screens/auth/ResetPasswordScreen';

export function signedOutRoutes() {
  return (
    <>
      <Route path="/signin" element={<AuthScreen mode="signIn" />} />
      <Route path="/signup" element={<AuthScreen mode="signUp" />} />
      <Route path="/verify-email" element={<VerifyEmailScreen />} />
      <Route path="/reset-password" element={<ResetPasswordScreen />} />
      <Route path="*" element={<Navigate to="/signin" replace />} />
    </>
  );
}

export function signedInAuthRoutes() {
  return <Route path="/reset-password" element={<ResetPasswordScreen />} />;
}

export function onboardingAuthRoutes() {
  return <Route path="/reset-password" element={<ResetPasswordScreen standalone />} />;
}
