// The signed-in user's id, or empty text while nobody is signed in.
export function useSignedInUserId(): string {
  return '';
}
