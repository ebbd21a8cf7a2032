// Shared set-up of the browser tests: the private database, the real binary on port
// 8080, headless Chromium from the system, and the steps people take on the pages.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, mkdirSync, existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { before, after, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const port = 8080;
export const base = `http://127.0.0.1:${port}`;
export const instructor = { user: 'ausbilder', pass: 'e2e-Geheim-7' };
export const shots = path.join(root, 'tests', 'e2e', 'screenshots');

const dbDir = process.env.QUENDRAL_DB_DIR || path.join(root, '.data', 'test');
const startDeadlineMs = 30_000;
const portWaitMs = 60_000;

function readEnvFile(file) {
  const out = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^\s*([A-Z_][A-Z0-9_]*)=(.*)$/.exec(line);
    if (!m) continue;
    out[m[1]] = m[2].replace(/^(['"])(.*)\1$/, '$2');
  }
  return out;
}

function db(args, input) {
  return execFileSync(path.join(root, 'scripts', 'db'), args, {
    cwd: root,
    env: { ...process.env, QUENDRAL_DB_DIR: dbDir },
    input,
    encoding: 'utf8',
    stdio: ['pipe', 'pipe', 'pipe'],
  });
}

// Starts the private database when it is not running yet (the test command already did).
export function ensureDatabase() {
  db(['start']);
  return readEnvFile(path.join(dbDir, 'db.env'));
}

// Empties the briefing table, its seals and its topics, so the binary started next issues
// codes from 1.
export function resetTable() {
  db(['sql', '-e', 'TRUNCATE TABLE quendral.quendral; TRUNCATE TABLE quendral.briefing_seal; TRUNCATE TABLE quendral.briefing_topic; TRUNCATE TABLE quendral.briefing_name_gram; TRUNCATE TABLE quendral.briefing_name; TRUNCATE TABLE quendral.briefing_name_cover; TRUNCATE TABLE quendral.briefing_number']);
}

export function sql(statement) {
  return db(['sql', '-N', '-B', '-e', statement]);
}

function portOpen() {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Port 8080 and the table are shared with the app tests (tests/app), which hold this lock
// beside the database for each test; a browser test holds it while its server runs.
// flock(1) keeps it until its input ends, which is also when this process dies.
const lockWaitS = 300;
async function holdAppLock() {
  const file = path.join(dbDir, 'app-tests.lock');
  mkdirSync(dbDir, { recursive: true });
  const holder = spawn('flock', ['--exclusive', '--timeout', String(lockWaitS), file,
    'sh', '-c', 'echo held; exec cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('error', reject);
    holder.once('exit', () => reject(new Error(`another test run held ${file} for ${lockWaitS} s`)));
  });
  return () => holder.stdin.end();
}

// Starts build/quendral (or QUENDRAL_BIN) in the repository root, with env added to its
// environment, and waits until port 8080 answers. The returned handle stops it and tells
// what it logged.
export async function startServer({ env = {} } = {}) {
  const creds = ensureDatabase();
  const releaseLock = await holdAppLock();
  try {
    return await startLocked(creds, releaseLock, env);
  } catch (e) {
    releaseLock();
    throw e;
  }
}

async function startLocked(creds, releaseLock, env) {
  resetTable();
  // Another run of the binary may still be closing; wait a while for the port.
  const free = Date.now() + portWaitMs;
  while (await portOpen()) {
    if (Date.now() > free) throw new Error(`port ${port} is still in use after ${portWaitMs} ms; stop whatever holds it`);
    await pause(100);
  }
  const bin = path.resolve(root, process.env.QUENDRAL_BIN || 'build/quendral');
  if (!existsSync(bin)) throw new Error(`no binary at ${bin}; build the target quendral first`);
  const child = spawn(bin, [], {
    cwd: root,
    env: {
      ...process.env,
      ...env,
      DB_USER: creds.DB_USER,
      DB_PASS: creds.DB_PASS,
      INSTRUCTOR_USER: instructor.user,
      INSTRUCTOR_PASS: instructor.pass,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stdin.end();
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  let exited = null;
  const done = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));

  const deadline = Date.now() + startDeadlineMs;
  for (;;) {
    if (exited) throw new Error(`quendral exited (${JSON.stringify(exited)}) before serving:\n${stderr}`);
    if (await portOpen()) break;
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`quendral did not open port ${port} within ${startDeadlineMs} ms:\n${stderr}`);
    }
    await pause(50);
  }
  return {
    log: () => stderr,
    stdout: () => stdout,
    // Says how the binary ended if it ended by itself, so a crash is not a mystery.
    exitedEarly: () => exited && `quendral ended by itself (${JSON.stringify(exited)}):\n${stderr}`,
    async stop() {
      const early = exited ? this.exitedEarly() : null;
      if (early) process.stderr.write(early + '\n');
      if (!exited) child.kill('SIGTERM');
      const t = setTimeout(() => { if (!exited) child.kill('SIGKILL'); }, 5000);
      await done;
      clearTimeout(t);
      releaseLock();
    },
  };
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not installed (apt-get install chromium), or set CHROMIUM');
  }
}

export async function launchBrowser() {
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-dev-shm-usage',
  ];
  // Chromium refuses its sandbox to root (CI runs as root).
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

// Registers the hooks that give a test file the binary and Chromium, and returns the
// object whose server and browser the tests read once the hooks have run. One server
// serves the whole file; with perTest every test gets a new one on an empty table. env
// goes to the binary (see startServer). setUp(app) runs in the same hook once both are up
// (with perTest, once Chromium is): Node 20 runs a file's own before hooks alongside this
// one, so one of them could not wait for the browser. cleanUp runs first when the file
// ends, and its failure (the database may be gone already) never keeps Chromium and the
// binary running. With skip nothing starts.
export function serverAndBrowser({ perTest = false, env, setUp, cleanUp, skip = false } = {}) {
  const app = { server: null, browser: null };
  before(async () => {
    if (skip) return;
    if (!perTest) app.server = await startServer({ env });
    app.browser = await launchBrowser();
    await setUp?.(app);
  });
  if (perTest) {
    beforeEach(async () => {
      await app.server?.stop();
      app.server = await startServer({ env });
    });
  }
  after(async () => {
    try {
      await cleanUp?.();
    } catch (e) {
      process.stderr.write(`clean-up after the tests failed: ${e.message}\n`);
    }
    await app.browser?.close();
    await app.server?.stop();
  });
  return app;
}

// A failed store is brought about by taking INSERT away from the binary's database user;
// grantInsert gives it back.
export function revokeInsert() {
  sql("REVOKE INSERT ON quendral.quendral FROM 'quendral'@'127.0.0.1'");
}

export function grantInsert() {
  sql("GRANT SELECT, INSERT ON quendral.quendral TO 'quendral'@'127.0.0.1'");
}

export const phone = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
export const laptop = { viewport: { width: 1280, height: 800 } };

// A browser context that fails the test on any request leaving this server.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ locale: 'de-DE', ...options });
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(base + '/') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  context.foreignRequests = foreign;
  return context;
}

export async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  // What the server answered: each field value a /keep-fields/ request carried, and how
  // many roster reads came back, for kept() and rosterApplied().
  page.keptFields = new Set();
  page.rosterReads = 0;
  page.on('requestfinished', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/keep-fields/') {
      for (const [name, value] of new URLSearchParams(r.postData() || '')) page.keptFields.add(`${name}\n${value}`);
    } else if (path === '/briefing-roster/') {
      page.rosterReads++;
    }
  });
  return page;
}

// Polls until done() holds, failing with what after 10 s.
async function until(done, what) {
  const end = Date.now() + 10_000;
  while (!done()) {
    if (Date.now() > end) assert.fail(`not within 10 s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until the server has answered /keep-fields/ requests of the page carrying every
// field with its value ({ name: value }).
export async function kept(page, fields) {
  const missing = () => Object.entries(fields).filter(([name, value]) => !page.keptFields.has(`${name}\n${value}`));
  await until(() => missing().length === 0, `kept ${JSON.stringify(Object.fromEntries(missing()))}`);
}

// Waits until a roster the page asked for after this call has been read and applied: the
// page asks for one at a time, so of the next three answers the second was asked for after
// the first was in, and is applied when the third is.
export async function rosterApplied(page) {
  const want = page.rosterReads + 3;
  await until(() => page.rosterReads >= want, 'three roster answers');
}

export async function screenshot(page, name) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// The element that has focus must sit inside the new content, not on the body.
export async function assertFocusIn(page, selector) {
  const ok = await page.waitForFunction(
    (sel) => {
      const a = document.activeElement;
      return a && a !== document.body && !!a.closest(sel);
    },
    selector,
    { timeout: 3000 },
  ).then(() => true, () => false);
  const where = await page.evaluate(() => {
    const a = document.activeElement;
    return a ? a.outerHTML.slice(0, 120) : 'nothing';
  });
  assert.ok(ok, `focus should be inside ${selector}, is on ${where}`);
}

// ---------- steps ----------

export async function openLanding(page, suffix = '/') {
  await page.goto(base + suffix);
  await page.locator('#sign-in').waitFor();
}

export async function instructorSignIn(page, pass = instructor.pass) {
  const area = page.locator('#instructor-area');
  if (!(await area.evaluate((d) => d.open))) await area.locator('summary').click();
  await page.fill('#instructor-sign-in input[name=username]', instructor.user);
  await page.fill('#instructor-sign-in input[name=password]', pass);
  await page.click('#instructor-sign-in button[type=submit]');
}

// A laptop page of the instructor, signed in, at a new briefing: where codes come from.
export async function instructorAtNewBriefing(browser) {
  const context = await newContext(browser, laptop);
  const page = await newPage(context);
  await openLanding(page);
  await instructorSignIn(page);
  await page.locator('#table').waitFor();
  await openNewBriefing(page);
  return page;
}

export async function openNewBriefing(page) {
  await page.click('#table a[href="/new-briefing/"]');
  await page.locator('#briefing').waitFor();
}

// Before any topic is taught the form asks for one ("Bitte Thema wählen"): the browser
// tests brief on the sample sums unless they choose a topic themselves.
export async function sumsUnlessChosen(page) {
  const choice = page.locator('#catalogue');
  if ((await choice.count()) && (await choice.inputValue()) === '.') await choice.selectOption('');
}

// Adds a participant and returns the code shown in the new piece.
export async function addParticipant(page) {
  await sumsUnlessChosen(page);
  const before = await page.locator('#participants [data-code]').count();
  await page.click('#add-participant');
  const piece = page.locator('#participants [data-code]').nth(before);
  await piece.waitFor();
  return piece.getAttribute('data-code');
}

export async function participantSignIn(page, code) {
  await page.fill('#sign-in input[name=login]', code);
  await page.click('#sign-in button[type=submit]');
}

export async function enterNames(page, first, last, company) {
  await page.locator('#participant-form').waitFor();
  const n = await page.getAttribute('#participant-form', 'data-participant');
  await page.fill(`input[name="participant-first-${n}"]`, first);
  await page.fill(`input[name="participant-last-${n}"]`, last);
  await page.fill(`input[name="participant-company-${n}"]`, company);
  await page.click('#participant-form button[type=submit]');
  await page.locator('#question[data-index="0"]').waitFor();
}

// Chooses the answer with the given text on the question shown and sends it.
// Waits until htmx has settled its last swap. Content it swaps in gets its behaviour only
// then (about 20 ms later): a form sent before posts as a plain form and loads a whole page.
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('.htmx-added, .htmx-settling'));
}

export async function answer(page, index, text) {
  const q = page.locator(`#question[data-index="${index}"]`);
  await q.waitFor();
  await settled(page);
  await q.getByLabel(text, { exact: true }).check();
  await q.locator('button[type=submit]').click();
}

export const rightAnswers = ['2', '4', '3'];

// Fills the briefing form: the instructor's fields, then each participant's by number
// ({ 1: ['Anna', 'Meier', 'Bau AG'] }).
export async function fillBriefing(page, { first, last, date, time, state, location }, participants = {}) {
  const fields = { 'instructor-first': first, 'instructor-last': last, date, time, state, location };
  for (const [name, value] of Object.entries(fields)) await page.fill(`#briefing [name=${name}]`, value);
  for (const [n, [pfirst, plast, company]] of Object.entries(participants)) {
    await page.fill(`[name=participant-first-${n}]`, pfirst);
    await page.fill(`[name=participant-last-${n}]`, plast);
    await page.fill(`[name=participant-company-${n}]`, company);
  }
}

export async function axeViolations(page) {
  const source = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  await page.addScriptTag({ content: source });
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')),
    }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Reads the QR code drawn in the element back to its text, as a phone's camera would.
export async function decodeQr(page, selector) {
  const source = readFileSync(require.resolve('jsqr/dist/jsQR.js'), 'utf8');
  await page.addScriptTag({ content: source });
  return page.evaluate(async (sel) => {
    const svg = document.querySelector(sel);
    const img = new Image();
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(svg));
    await img.decode();
    const size = 400;
    const canvas = document.createElement('canvas');
    canvas.width = size;
    canvas.height = size;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, size, size);
    g.drawImage(img, 0, 0, size, size);
    // eslint-disable-next-line no-undef
    const found = jsQR(g.getImageData(0, 0, size, size).data, size, size);
    return found ? found.data : null;
  }, selector);
}
