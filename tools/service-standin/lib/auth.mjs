// The authentication service as the page's auth client library calls it, under /auth/v1:
// password sign-in, sign-up with e-mail confirmation, PKCE code exchange, refresh with rotation,
// resend, recovery, the user record and sign-out. Confirmation and reset mails land in the test
// mailbox as tovelin:// links carrying a PKCE code.
import { createHash, randomBytes, randomUUID, scryptSync, timingSafeEqual } from 'node:crypto';
import { HttpError, readJson } from './http.mjs';
import { signJwt, verifyJwt } from './jwt.mjs';

export const AUTH_PREFIX = '/auth/v1';
// A refresh token already rotated is still honoured this long, so that windows refreshing at the
// same moment do not sign each other out.
const REUSE_INTERVAL_MS = 10_000;
const CODE_TTL_MS = 60 * 60 * 1000;
const VERIFY_REDIRECT = 'tovelin://auth/verify';
const RESET_REDIRECT = 'tovelin://auth/reset';

const now = () => new Date().toISOString();
const token = (bytes = 24) => randomBytes(bytes).toString('base64url');

function authError(status, code, message) {
  return new HttpError(status, code, message, { body: { code, error_code: code, msg: message } });
}

export function hashPassword(password) {
  const salt = randomBytes(16);
  const hash = scryptSync(password, salt, 32, { N: 4096 });
  return `scrypt$${salt.toString('hex')}$${hash.toString('hex')}`;
}

export function passwordMatches(stored, password) {
  if (typeof stored !== 'string' || typeof password !== 'string') return false;
  const [, saltHex, hashHex] = stored.split('$');
  const hash = scryptSync(password, Buffer.from(saltHex, 'hex'), 32, { N: 4096 });
  return timingSafeEqual(hash, Buffer.from(hashHex, 'hex'));
}

const normaliseEmail = (email) => (typeof email === 'string' ? email.trim().toLowerCase() : '');

export function publicUser(user) {
  return {
    id: user.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: user.email,
    email_confirmed_at: user.email_confirmed_at,
    confirmed_at: user.email_confirmed_at,
    confirmation_sent_at: user.confirmation_sent_at ?? null,
    recovery_sent_at: user.recovery_sent_at ?? null,
    last_sign_in_at: user.last_sign_in_at ?? null,
    app_metadata: { provider: 'email', providers: ['email'] },
    user_metadata: user.user_metadata ?? {},
    identities: [],
    created_at: user.created_at,
    updated_at: user.updated_at,
    is_anonymous: false,
  };
}

export class AuthService {
  constructor(store, config) {
    this.store = store;
    this.config = config;
  }

  get data() {
    return this.store.data;
  }

  findUserByEmail(email) {
    const e = normaliseEmail(email);
    return Object.values(this.data.users).find((u) => u.email === e && !u.deleted_at) ?? null;
  }

  createUser(email, password, { confirmed = false, metadata = {} } = {}) {
    const t = now();
    const user = {
      id: randomUUID(),
      email: normaliseEmail(email),
      password_hash: hashPassword(password),
      email_confirmed_at: confirmed ? t : null,
      user_metadata: metadata,
      created_at: t,
      updated_at: t,
    };
    this.data.users[user.id] = user;
    this.store.changed();
    return user;
  }

  /** A new session for the user: an access token and the first refresh token of its chain. */
  issueSession(user) {
    const session = { id: randomUUID(), user_id: user.id, created_at: now(), revoked_at: null };
    this.data.sessions[session.id] = session;
    user.last_sign_in_at = now();
    return this.sessionAnswer(user, session, this.newRefreshToken(session, null));
  }

  newRefreshToken(session, parent) {
    const value = token(18);
    this.data.refreshTokens[value] = {
      session_id: session.id,
      user_id: session.user_id,
      parent,
      created_at: Date.now(),
      revoked_at: null,
      next: null,
    };
    this.store.changed();
    return value;
  }

  sessionAnswer(user, session, refreshToken) {
    const ttl = this.config.tokenTtlSeconds;
    const iat = Math.floor(Date.now() / 1000);
    const claims = {
      iss: `${this.config.authBaseUrl}${AUTH_PREFIX}`,
      sub: user.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: user.email,
      session_id: session.id,
      iat,
      exp: iat + ttl,
      // Unique per token, so two tokens minted in the same second differ.
      jti: randomUUID(),
    };
    return {
      access_token: signJwt(claims, this.store.secret),
      token_type: 'bearer',
      expires_in: ttl,
      expires_at: iat + ttl,
      refresh_token: refreshToken,
      user: publicUser(user),
    };
  }

  /** The user and session behind an access token still in force, else null. */
  resolveAccessToken(accessToken) {
    const claims = verifyJwt(accessToken, this.store.secret);
    if (!claims) return null;
    const session = this.data.sessions[claims.session_id];
    const user = this.data.users[claims.sub];
    if (!session || session.revoked_at || !user || user.deleted_at) return null;
    return { user, session, claims };
  }

  bearer(req) {
    const header = String(req.headers.authorization ?? '');
    const m = /^Bearer\s+(.+)$/i.exec(header);
    return m ? m[1].trim() : null;
  }

  requireUser(req) {
    const found = this.resolveAccessToken(this.bearer(req));
    if (!found) throw authError(401, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token is expired or the session ended');
    return found;
  }

  revokeSession(session) {
    session.revoked_at = now();
    this.store.changed();
  }

  revokeUserSessions(userId, { except } = {}) {
    for (const s of Object.values(this.data.sessions)) {
      if (s.user_id === userId && !s.revoked_at && s.id !== except) s.revoked_at = now();
    }
    this.store.changed();
  }

  /** A one-time code for the mailbox link; with a challenge it is a PKCE code. */
  mail(user, type, redirectTo, challenge, method) {
    const fallback = type === 'recovery' ? RESET_REDIRECT : VERIFY_REDIRECT;
    const base = typeof redirectTo === 'string' && redirectTo.length > 0 ? redirectTo : fallback;
    let link;
    if (challenge) {
      const code = randomUUID();
      this.data.codes[code] = {
        user_id: user.id,
        type,
        challenge,
        method: String(method ?? 's256').toLowerCase(),
        expires_at: Date.now() + CODE_TTL_MS,
        used_at: null,
      };
      link = appendQuery(base, 'code', code);
    } else {
      // Without PKCE the link carries the session itself, as an implicit-flow redirect would;
      // the address counts as confirmed once such a link exists.
      if (type === 'signup' && !user.email_confirmed_at) user.email_confirmed_at = now();
      const s = this.issueSession(user);
      const hash = new URLSearchParams({
        access_token: s.access_token,
        refresh_token: s.refresh_token,
        expires_in: String(s.expires_in),
        expires_at: String(s.expires_at),
        token_type: 'bearer',
        type,
      });
      link = `${base.split('#')[0]}#${hash}`;
    }
    if (type === 'recovery') user.recovery_sent_at = now();
    else user.confirmation_sent_at = now();
    this.data.mailbox.push({ id: randomUUID(), to: user.email, type, link, created_at: now() });
    this.store.changed();
    return link;
  }

  register(router) {
    const p = AUTH_PREFIX;
    router.add('GET', `${p}/settings`, () => ({
      status: 200,
      body: { external: { email: true }, disable_signup: false, mailer_autoconfirm: false },
    }));
    router.add('GET', `${p}/health`, () => ({ status: 200, body: { name: 'auth', version: 'stand-in' } }));
    router.add('POST', `${p}/signup`, (ctx) => this.signUp(ctx));
    router.add('POST', `${p}/token`, (ctx) => this.token(ctx));
    router.add('POST', `${p}/resend`, (ctx) => this.resend(ctx));
    router.add('POST', `${p}/recover`, (ctx) => this.recover(ctx));
    router.add('GET', `${p}/user`, (ctx) => ({ status: 200, body: publicUser(this.requireUser(ctx.req).user) }));
    router.add('PUT', `${p}/user`, (ctx) => this.updateUser(ctx));
    router.add('POST', `${p}/logout`, (ctx) => this.logout(ctx));
  }

  async signUp({ req, url }) {
    const body = await readJson(req);
    const email = normaliseEmail(body.email);
    const password = body.password;
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(email)) {
      throw authError(400, 'validation_failed', 'Unable to validate email address: invalid format');
    }
    if (typeof password !== 'string' || password.length < 6) {
      throw authError(422, 'weak_password', 'Password should be at least 6 characters.');
    }
    const redirect = url.searchParams.get('redirect_to');
    let user = this.findUserByEmail(email);
    if (user && user.email_confirmed_at) {
      throw authError(422, 'user_already_exists', 'User already registered');
    }
    if (user) {
      // Signing up again before confirming takes the new password and sends a fresh link.
      user.password_hash = hashPassword(password);
      user.updated_at = now();
    } else {
      user = this.createUser(email, password, { metadata: body.data ?? {} });
    }
    this.mail(user, 'signup', redirect, body.code_challenge, body.code_challenge_method);
    return { status: 200, body: publicUser(user) };
  }

  async token({ req, url }) {
    const grant = url.searchParams.get('grant_type');
    const body = await readJson(req);
    if (grant === 'password') return this.passwordGrant(body);
    if (grant === 'pkce') return this.pkceGrant(body);
    if (grant === 'refresh_token') return this.refreshGrant(body);
    throw authError(400, 'validation_failed', 'unsupported_grant_type');
  }

  passwordGrant(body) {
    const user = this.findUserByEmail(body.email);
    if (!user || !passwordMatches(user.password_hash, body.password)) {
      throw authError(400, 'invalid_credentials', 'Invalid login credentials');
    }
    if (!user.email_confirmed_at) throw authError(400, 'email_not_confirmed', 'Email not confirmed');
    return { status: 200, body: this.issueSession(user) };
  }

  pkceGrant(body) {
    const code = typeof body.auth_code === 'string' ? this.data.codes[body.auth_code] : null;
    if (!code || code.used_at || code.expires_at < Date.now()) {
      throw authError(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
    }
    const verifier = typeof body.code_verifier === 'string' ? body.code_verifier : '';
    const computed =
      code.method === 'plain' ? verifier : createHash('sha256').update(verifier).digest('base64url');
    const a = Buffer.from(computed);
    const b = Buffer.from(code.challenge);
    if (verifier.length === 0 || a.length !== b.length || !timingSafeEqual(a, b)) {
      throw authError(403, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
    }
    const user = this.data.users[code.user_id];
    if (!user || user.deleted_at) throw authError(404, 'user_not_found', 'User not found');
    code.used_at = Date.now();
    if (code.type === 'signup' && !user.email_confirmed_at) user.email_confirmed_at = now();
    return { status: 200, body: this.issueSession(user) };
  }

  refreshGrant(body) {
    const value = typeof body.refresh_token === 'string' ? body.refresh_token : '';
    const entry = this.data.refreshTokens[value];
    const session = entry ? this.data.sessions[entry.session_id] : null;
    const user = entry ? this.data.users[entry.user_id] : null;
    if (!entry || !session || session.revoked_at || !user || user.deleted_at) {
      throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    }
    if (entry.revoked_at) {
      // Rotated already: within the reuse interval the chain's current token is handed out again;
      // later, the reuse is taken for theft and the whole session ends.
      const current = this.currentToken(value);
      if (Date.now() - entry.revoked_at <= REUSE_INTERVAL_MS && current) {
        return { status: 200, body: this.sessionAnswer(user, session, current) };
      }
      this.revokeSession(session);
      throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    }
    entry.revoked_at = Date.now();
    const next = this.newRefreshToken(session, value);
    entry.next = next;
    return { status: 200, body: this.sessionAnswer(user, session, next) };
  }

  currentToken(value) {
    let v = value;
    for (let i = 0; i < 1000; i += 1) {
      const e = this.data.refreshTokens[v];
      if (!e) return null;
      if (!e.revoked_at) return v;
      v = e.next;
    }
    return null;
  }

  async resend({ req, url }) {
    const body = await readJson(req);
    const user = this.findUserByEmail(body.email);
    if (body.type !== 'signup' && body.type !== 'email_change') {
      throw authError(400, 'validation_failed', 'Missing one of these types: signup, email_change');
    }
    if (user && !user.email_confirmed_at) {
      this.mail(user, 'signup', url.searchParams.get('redirect_to'), body.code_challenge, body.code_challenge_method);
    }
    return { status: 200, body: {} };
  }

  async recover({ req, url }) {
    const body = await readJson(req);
    const user = this.findUserByEmail(body.email);
    if (user) {
      this.mail(user, 'recovery', url.searchParams.get('redirect_to'), body.code_challenge, body.code_challenge_method);
    }
    return { status: 200, body: {} };
  }

  async updateUser({ req }) {
    const { user } = this.requireUser(req);
    const body = await readJson(req);
    if (body.password !== undefined) {
      if (typeof body.password !== 'string' || body.password.length < 6) {
        throw authError(422, 'weak_password', 'Password should be at least 6 characters.');
      }
      if (passwordMatches(user.password_hash, body.password)) {
        throw authError(422, 'same_password', 'New password should be different from the old password.');
      }
      user.password_hash = hashPassword(body.password);
    }
    if (body.data && typeof body.data === 'object') {
      user.user_metadata = { ...(user.user_metadata ?? {}), ...body.data };
    }
    user.updated_at = now();
    this.store.changed();
    return { status: 200, body: publicUser(user) };
  }

  logout({ req, url }) {
    const { user, session } = this.requireUser(req);
    const scope = url.searchParams.get('scope') ?? 'global';
    if (scope === 'local') this.revokeSession(session);
    else if (scope === 'others') this.revokeUserSessions(user.id, { except: session.id });
    else if (scope === 'global') this.revokeUserSessions(user.id);
    else throw authError(400, 'validation_failed', 'scope must be one of global, local, others');
    return { status: 204 };
  }
}

function appendQuery(base, name, value) {
  const hash = base.indexOf('#');
  const head = hash === -1 ? base : base.slice(0, hash);
  const tail = hash === -1 ? '' : base.slice(hash);
  const sep = head.includes('?') ? '&' : '?';
  return `${head}${sep}${name}=${encodeURIComponent(value)}${tail}`;
}
