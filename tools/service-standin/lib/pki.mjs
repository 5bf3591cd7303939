// The test certificate authority and the server certificate of the HTTPS port. The folder and its
// layout are those the native tests make (ca.pem, server.pem, server.key, a "ready" file naming
// the certificate's subject names, and an untrusted "rogue" pair), under the same lock file, so
// the stand-in, the native tests and a development build of the program share one authority.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const DEFAULT_PKI_NAMES = ['api.tovelin.test', 'storage.tovelin.test', 'elsewhere.test'];

export function subjectNames(names) {
  return `${names.map((n) => `DNS:${n.toLowerCase()}`).join(',')},DNS:localhost,IP:127.0.0.1`;
}

const PAIR = `
make_pair() {
  prefix=$1; ca_name=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \\
    -subj "/CN=$ca_name" -keyout "$dir/\${prefix}ca.key" -out "$dir/\${prefix}ca.pem" \\
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  printf 'subjectAltName=%s\\nbasicConstraints=critical,CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' "$san" \\
    >"$dir/\${prefix}server.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=test server' \\
    -keyout "$dir/\${prefix}server.key" -out "$dir/\${prefix}server.csr" 2>/dev/null
  openssl x509 -req -days 3650 -in "$dir/\${prefix}server.csr" -CA "$dir/\${prefix}ca.pem" \\
    -CAkey "$dir/\${prefix}ca.key" -set_serial "0x$(od -An -N6 -tx1 /dev/urandom | tr -d ' \\n')" \\
    -extfile "$dir/\${prefix}server.ext" -out "$dir/\${prefix}server.pem" 2>/dev/null
}
if [ ! -f "$dir/ready" ] || [ "$(cat "$dir/ready")" != "$san" ]; then
  make_pair "" "Tovelin Test Root" && make_pair "rogue-" "Untrusted Test Root" && printf '%s' "$san" >"$dir/ready"
fi
`;

/** Makes the authority and certificate when missing or made for other names; returns the files. */
export function ensurePki(dir, names = DEFAULT_PKI_NAMES) {
  mkdirSync(dir, { recursive: true });
  const san = subjectNames(names);
  execFileSync('flock', [join(dir, '.lock'), 'sh', '-ec', PAIR], {
    env: { ...process.env, dir, san },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const files = { ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') };
  for (const f of Object.values(files)) {
    if (!existsSync(f)) throw new Error(`test certificate authority: ${f} was not made`);
  }
  return { ...files, certPem: readFileSync(files.cert), keyPem: readFileSync(files.key), caPem: readFileSync(files.ca) };
}
