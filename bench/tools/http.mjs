// Small HTTP helpers shared by the load and reliability tools: one request with a
// deadline, form bodies with exact bytes, raw socket exchanges, and latency figures.
import http from 'node:http';
import net from 'node:net';

export const host = process.env.QUENDRAL_HOST || '127.0.0.1';
export const port = Number(process.env.QUENDRAL_PORT || 8080);

// One request; resolves with status, headers, body (Buffer) and milliseconds taken.
// A request that gets no complete answer within timeoutMs rejects with Error('timeout').
// host and port default to QUENDRAL_HOST and QUENDRAL_PORT.
export function request({ method = 'GET', path = '/', headers = {}, body, agent, timeoutMs = 15000, host: to = host, port: at = port }) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const h = { ...headers };
    if (body !== undefined) {
      if (!h['Content-Type']) h['Content-Type'] = 'application/x-www-form-urlencoded';
      h['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: to, port: at, method, path, headers: h, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        clearTimeout(timer);
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), ms });
      });
      res.on('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
    const timer = setTimeout(() => {
      req.destroy(new Error('timeout'));
    }, timeoutMs);
    req.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Percent-encodes every byte except the unreserved ones, so a value's bytes (invalid
// UTF-8, NUL) arrive exactly as given.
export function encodeBytes(value) {
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(String(value), 'utf8');
  let out = '';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-._~]/.test(c)) out += c;
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// fields: array of [name, value] pairs (value a string or a Buffer).
export function formBody(fields) {
  return fields.map(([k, v]) => encodeBytes(k) + '=' + encodeBytes(v)).join('&');
}

// The Cookie header value of the participant cookie a sign-in answered with, '' without one.
export function participantCookie(res) {
  const cookies = [].concat(res.headers['set-cookie'] || []);
  return cookies.map((c) => c.split(';')[0]).find((c) => c.startsWith('participant=')) || '';
}

// Signs the instructor in and returns the Cookie header value of the session.
export async function signInInstructor(user, pass, target = {}) {
  const res = await request({
    ...target,
    method: 'POST',
    path: '/internal-login/',
    body: formBody([
      ['username', user],
      ['password', pass],
    ]),
  });
  const cookies = [].concat(res.headers['set-cookie'] || []);
  const session = cookies.map((c) => c.split(';')[0]).find((c) => c.startsWith('session='));
  if (res.status !== 200 || !session) {
    throw new Error(`instructor sign-in failed: status ${res.status}, no session cookie`);
  }
  return session;
}

// Sends raw bytes on a fresh connection and collects everything the server sends until
// it closes, until idleMs passes without data, or until deadlineMs. Never rejects: the
// outcome says what happened (a reset after the server answered is normal for
// oversized requests).
export function rawExchange(payload, { idleMs = 1500, deadlineMs = 20000, endAfterWrite = false, writeChunks } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let error = null;
    let closedByServer = false;
    let done = false;
    const sock = net.connect({ host, port });
    const finish = (why) => {
      if (done) return;
      done = true;
      clearTimeout(idle);
      clearTimeout(deadline);
      sock.destroy();
      resolve({ data: Buffer.concat(chunks), error, closedByServer, why });
    };
    let idle = setTimeout(() => finish('idle'), idleMs + 5000);
    const deadline = setTimeout(() => finish('deadline'), deadlineMs);
    sock.on('data', (c) => {
      chunks.push(c);
      clearTimeout(idle);
      idle = setTimeout(() => finish('idle'), idleMs);
    });
    sock.on('end', () => {
      closedByServer = true;
      finish('closed');
    });
    sock.on('error', (e) => {
      error = e.code || e.message;
      finish('error');
    });
    sock.on('connect', async () => {
      const parts = writeChunks || [payload];
      for (const p of parts) {
        if (done) return;
        if (!sock.write(p)) await new Promise((r) => sock.once('drain', r));
      }
      if (endAfterWrite) sock.end();
    });
  });
}

// The status codes of every response in a raw byte stream, in order.
export function statusLines(buf) {
  const text = buf.toString('latin1');
  return [...text.matchAll(/HTTP\/1\.[01] (\d{3})/g)].map((m) => Number(m[1]));
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

// An answer to a submission that says "wird noch gespeichert" carries a ticket; this asks
// by it every second, as the page does, until the answer says what became of the store:
// 'stored', 'not-stored' or 'unknown'. null when the answer carries no ticket.
export async function awaitStore(text, { session, target = {}, agent, deadlineMs = 600000 }) {
  const m = text.match(/id="still-storing"[^>]*data-store="(\d+)"/);
  if (!m) return null;
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    await sleep(1000);
    try {
      const res = await request({
        ...target, path: `/store-outcome/?store=${m[1]}`, headers: { Cookie: session, 'HX-Request': 'true' }, agent,
      });
      const told = res.body.toString();
      if (told.includes('id="stored-late"')) return 'stored';
      if (told.includes('id="not-stored"')) return 'not-stored';
      if (told.includes('id="store-unknown"')) return 'unknown';
    } catch {
      // asked again a second later
    }
  }
  return 'unknown';
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
