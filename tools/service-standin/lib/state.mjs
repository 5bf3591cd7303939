// The stand-in's whole state: users, sessions and codes of the auth service, the product data and
// the stored objects. In memory by default; with a state folder it is read at start and written
// back after every change (state.json beside objects/, one file per stored object).
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const COLLECTIONS = [
  'users',
  'sessions',
  'refreshTokens',
  'codes',
  'profiles',
  'meetings',
  'uploads',
  'entities',
  'threads',
  'imports',
  'exports',
  'dataExports',
];

function emptyState() {
  const s = { mailbox: [], analytics: [], objects: {} };
  for (const c of COLLECTIONS) s[c] = {};
  return s;
}

export class Store {
  constructor({ stateDir } = {}) {
    this.stateDir = stateDir || null;
    this.bytes = new Map();
    this.data = emptyState();
    this.secret = randomBytes(32).toString('hex');
    this.saveTimer = null;
    if (this.stateDir) {
      mkdirSync(join(this.stateDir, 'objects'), { recursive: true, mode: 0o700 });
      const file = join(this.stateDir, 'state.json');
      if (existsSync(file)) {
        const saved = JSON.parse(readFileSync(file, 'utf8'));
        this.data = { ...emptyState(), ...saved.data };
        this.secret = saved.secret;
      }
    }
  }

  /** Clears everything but the signing secret (tokens minted before stay unverifiable anyway). */
  reset() {
    this.data = emptyState();
    this.bytes.clear();
    if (this.stateDir) {
      rmSync(join(this.stateDir, 'objects'), { recursive: true, force: true });
      mkdirSync(join(this.stateDir, 'objects'), { recursive: true, mode: 0o700 });
    }
    this.changed();
  }

  changed() {
    if (!this.stateDir || this.saveTimer) return;
    this.saveTimer = setTimeout(() => this.flush(), 50);
  }

  flush() {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    if (!this.stateDir) return;
    const file = join(this.stateDir, 'state.json');
    writeFileSync(`${file}.tmp`, JSON.stringify({ secret: this.secret, data: this.data }), { mode: 0o600 });
    renameSync(`${file}.tmp`, file);
  }

  objectPath(key) {
    return join(this.stateDir, 'objects', createHash('sha256').update(key).digest('hex'));
  }

  putObject(key, buf, contentType, extra = {}) {
    const sha256 = createHash('sha256').update(buf).digest('hex');
    this.data.objects[key] = {
      size: buf.length,
      sha256,
      content_type: contentType ?? null,
      stored_at: new Date().toISOString(),
      ...extra,
    };
    if (this.stateDir) writeFileSync(this.objectPath(key), buf, { mode: 0o600 });
    else this.bytes.set(key, buf);
    this.changed();
    return this.data.objects[key];
  }

  getObject(key) {
    const meta = this.data.objects[key];
    if (!meta) return null;
    if (this.stateDir) {
      try {
        return { meta, bytes: readFileSync(this.objectPath(key)) };
      } catch {
        return null;
      }
    }
    const bytes = this.bytes.get(key);
    return bytes ? { meta, bytes } : null;
  }

  deleteObject(key) {
    if (!this.data.objects[key]) return;
    delete this.data.objects[key];
    if (this.stateDir) rmSync(this.objectPath(key), { force: true });
    else this.bytes.delete(key);
    this.changed();
  }
}
