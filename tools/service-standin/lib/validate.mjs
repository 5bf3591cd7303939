// Request checks of the product API. Each check notes the failing field's name; a request with
// any failing field is answered 422 validation_error with the list.
import { HttpError } from './http.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const HEX64 = /^[0-9a-f]{64}$/;
const TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/i;

export const isUuid = (v) => typeof v === 'string' && UUID.test(v);
export const isHex64 = (v) => typeof v === 'string' && HEX64.test(v);
export const isTime = (v) => typeof v === 'string' && TIME.test(v) && !Number.isNaN(Date.parse(v));
export const isInt = (v, min) => Number.isInteger(v) && v >= min;

export class Checks {
  constructor(body) {
    this.body = body && typeof body === 'object' && !Array.isArray(body) ? body : {};
    this.fields = [];
  }
  fail(field) {
    if (!this.fields.includes(field)) this.fields.push(field);
    return this;
  }
  check(field, ok) {
    if (!ok) this.fail(field);
    return ok;
  }
  /** A trimmed text of min..max characters; absent passes when optional. */
  text(field, min, max, { optional = false, nullable = false, value = this.body[field] } = {}) {
    if (value === undefined) return optional ? true : this.check(field, false);
    if (value === null) return this.check(field, nullable);
    return this.check(field, typeof value === 'string' && value.trim().length >= min && value.trim().length <= max);
  }
  oneOf(field, values, { optional = false, value = this.body[field] } = {}) {
    if (value === undefined && optional) return true;
    return this.check(field, values.includes(value));
  }
  uuid(field, { optional = false, nullable = false, value = this.body[field] } = {}) {
    if (value === undefined) return optional ? true : this.check(field, false);
    if (value === null) return this.check(field, nullable);
    return this.check(field, isUuid(value));
  }
  done(message = 'Request validation failed') {
    if (this.fields.length > 0) {
      throw new HttpError(422, 'validation_error', message, { fields: this.fields });
    }
  }
}
