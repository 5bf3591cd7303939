// The product API client: the request function, its options and token seam, and the endpoint table.
export { request, apiUrl, setAccessTokenProvider, setSignedInUserProvider, signedInUser, NotSentError } from './request';
export type { AccessTokenProvider, HttpMethod, QueryValue, RequestOptions, SignedInUserProvider } from './request';
export { api } from './endpoints';
export type { Api } from './endpoints';
export { ApiError, isApiError } from '../lib/apiError';
