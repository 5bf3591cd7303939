import { QueryClient } from '@tanstack/react-query';
import { isApiError } from './apiError';

export const QUERY_STALE_MS = 30_000;
const MAX_RETRIES = 2;

/** Retries a failed query at most twice, and never an `ApiError` the service marked not retryable. */
export function shouldRetryQuery(failureCount: number, error: unknown): boolean {
  if (isApiError(error) && !error.retryable) return false;
  return failureCount < MAX_RETRIES;
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: QUERY_STALE_MS,
        refetchOnWindowFocus: false,
        retry: shouldRetryQuery,
      },
    },
  });
}
