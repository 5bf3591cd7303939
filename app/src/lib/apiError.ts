// The one failure type of the product API client. Screens choose their messages from `code`, never
// from a server's text; a lost network is the code `offline` (status 0), a pause rather than an error.

export interface ApiErrorInit {
  code: string;
  status: number;
  retryable: boolean;
  requestId?: string;
  fields?: string[];
  detail?: string;
}

export class ApiError extends Error {
  override readonly name = 'ApiError';
  readonly code: string;
  readonly status: number;
  readonly retryable: boolean;
  readonly requestId?: string;
  readonly fields?: string[];
  readonly detail?: string;

  constructor(init: ApiErrorInit) {
    super(init.detail !== undefined ? `${init.code}: ${init.detail}` : init.code);
    this.code = init.code;
    this.status = init.status;
    this.retryable = init.retryable;
    if (init.requestId !== undefined) this.requestId = init.requestId;
    if (init.fields !== undefined) this.fields = init.fields;
    if (init.detail !== undefined) this.detail = init.detail;
  }

  get isOffline(): boolean {
    return this.code === 'offline' || this.status === 0;
  }
}

export function isApiError(error: unknown): error is ApiError {
  return error instanceof ApiError;
}
