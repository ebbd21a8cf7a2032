// One whole briefing through nginx with TLS, configured by deploy/nginx/quendral.conf
// with a self-signed certificate: the instructor's session cookie is Secure, the
// instructor's writes pass the origin check behind the proxy, a participant gets
// through the quiz, and the briefing is stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  root, serverAndBrowser, phone, laptop, screenshot, instructorSignIn,
  openNewBriefing, addParticipant, participantSignIn, enterNames, answer, rightAnswers, sql,
  fillBriefing,
} from './fixture.mjs';

const tlsPort = 8443;
const tlsBase = `https://127.0.0.1:${tlsPort}`;

let nginx;
let dir;

function have(command) {
  try {
    execFileSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The repository's site file, moved to test ports and the test's certificate.
function siteConfig() {
  return readFileSync(path.join(root, 'deploy', 'nginx', 'quendral.conf'), 'utf8')
    .replace(/^\s*listen \[::\].*$/gm, '')
    .replace('listen 443 ssl;', `listen 127.0.0.1:${tlsPort} ssl;`)
    .replace('listen 80;', 'listen 127.0.0.1:8480;')
    .replaceAll('/etc/ssl/quendral/', `${dir}/`);
}

async function startNginx() {
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(dir, 'privkey.pem'), '-out', path.join(dir, 'fullchain.pem'),
  ], { stdio: 'ignore' });
  writeFileSync(path.join(dir, 'site.conf'), siteConfig());
  mkdirSync(path.join(dir, 'temp'));
  const asRoot = process.getuid && process.getuid() === 0;
  writeFileSync(path.join(dir, 'nginx.conf'), `${asRoot ? 'user root;' : ''}
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/temp/body;
  proxy_temp_path ${dir}/temp/proxy;
  fastcgi_temp_path ${dir}/temp/fastcgi;
  uwsgi_temp_path ${dir}/temp/uwsgi;
  scgi_temp_path ${dir}/temp/scgi;
  include ${dir}/site.conf;
}
`);
  const child = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log'), '-g', 'daemon off;'], { stdio: 'ignore' });
  const until = Date.now() + 10_000;
  while (!(await portOpen(tlsPort))) {
    if (child.exitCode !== null || Date.now() > until) {
      let log = '';
      try { log = readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch {}
      child.kill('SIGKILL');
      throw new Error(`nginx did not listen on ${tlsPort}:\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return child;
}

const ready = have('nginx') && have('openssl');

const app = serverAndBrowser({ env: { QUENDRAL_TRUSTED_PROXY: '127.0.0.1' }, skip: !ready });

before(async () => {
  if (!ready) return;
  dir = mkdtempSync(path.join(os.tmpdir(), 'quendral-tls-'));
  nginx = await startNginx();
});

after(async () => {
  if (nginx && nginx.exitCode === null) {
    const ended = new Promise((r) => nginx.once('exit', r));
    nginx.kill('SIGTERM');
    await ended;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function context(options) {
  return app.browser.newContext({ locale: 'de-DE', ignoreHTTPSErrors: true, ...options });
}

test('a whole briefing through nginx with TLS', { skip: !ready && !process.env.CI && 'nginx or openssl missing' }, async () => {
  assert.ok(ready, 'nginx and openssl are installed by scripts/setup');
  const ictx = await context(laptop);
  const ipage = await ictx.newPage();
  await ipage.goto(tlsBase + '/');
  await ipage.locator('#sign-in').waitFor();
  await instructorSignIn(ipage);
  await ipage.locator('#table').waitFor();
  const session = (await ictx.cookies()).find((c) => c.name === 'session');
  assert.ok(session, 'the session cookie is set');
  assert.equal(session.secure, true, 'over HTTPS from the trusted proxy the cookie is Secure');
  assert.equal(session.httpOnly, true);

  await openNewBriefing(ipage);
  const code = await addParticipant(ipage);
  assert.match(code, /^1-[0-9a-f]{4}$/);

  const pctx = await context(phone);
  const ppage = await pctx.newPage();
  await ppage.goto(tlsBase + '/');
  await ppage.locator('#sign-in').waitFor();
  await participantSignIn(ppage, code);
  await enterNames(ppage, 'Tara', 'Sicher', 'TLS GmbH');
  for (let i = 0; i < 3; i++) await answer(ppage, i, rightAnswers[i]);
  await ppage.locator('.result-done').waitFor();
  await screenshot(ppage, 'tls-01-phone-results');

  await fillBriefing(ipage, { first: 'Ines', last: 'Keller', date: '2026-12-20', time: '09:30', state: 'Bayern', location: 'Halle 3' }, {
    1: ['Tara', 'Sicher', 'TLS GmbH'],
  });
  await ipage.click('#save');
  await ipage.locator('#table').waitFor();
  assert.match(await ipage.locator('#rows tr[data-id]').nth(0).innerText(), /Tara[\s\S]*Sicher[\s\S]*TLS GmbH/);
  assert.equal(sql('SELECT COUNT(*) FROM quendral.quendral').trim(), '1');
  await screenshot(ipage, 'tls-02-table-after-submit');
  await pctx.close();
  await ictx.close();
});
