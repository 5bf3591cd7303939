// The signed-in user's id, or empty text while nobody is signed in.
import { useSession } from '../../stores/session';

export function useSignedInUserId(): string {
  return useSession((s) => s.session?.user?.id ?? '');
}
