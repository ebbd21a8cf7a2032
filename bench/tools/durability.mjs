// Durability under faults: one instructor submits three-participant briefings without a
// pause, resending every page that says the briefing was not stored, while the cluster
// suffers one fault after another. Afterwards each node's rows are compared with what
// Quendral acknowledged. Prints one table row per fault:
//   fault, acknowledged, stored once, doubled, lost, misfiled, longest wait
// and a line with each node's CHECKSUM TABLE; exits 1 when anything was lost, doubled
// or misfiled, or the checksums differ.
//
//   node bench/tools/durability.mjs [fault ...]     (default: every fault, in order)
//   node bench/tools/durability.mjs --instructors [fault ...]
//       two Quendral instances on the one cluster, A in node 1's namespace and B in node
//       2's, six instructors on each (QUENDRAL_DURABILITY_INSTRUCTORS), every one sending
//       the form as its page holds it (bench/tools/instructors.mjs); a page of A sent to
//       B first, which must store nothing and say why.
// Run inside node 1's namespace (scripts/soak --cluster does), from the repository root,
// with INSTRUCTOR_USER, INSTRUCTOR_PASS, the database account and QUENDRAL_DB_ADDRS in the
// environment, QUENDRAL_BIN naming the server and QUENDRAL_SERVER_LOG its log. The server
// is started afresh before each fault, so each begins with Quendral on node 1, the first
// address; faults are made with scripts/cluster.
import http from 'node:http';
import fs from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { request, formBody, signInInstructor, sleep, awaitStore } from './http.mjs';
import { issueCode } from './road.mjs';
import { runInstructors, judgeRows } from './instructors.mjs';

const run = Date.now().toString(36);
let server = null;

async function startServer() {
  const env = { ...process.env };
  delete env.DB_ADMIN_USER;
  delete env.DB_ADMIN_PASS;
  const log = fs.openSync(process.env.QUENDRAL_SERVER_LOG, 'a');
  server = spawn(process.env.QUENDRAL_BIN, [], { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.exited = exited;
  const until = Date.now() + 30000;
  for (;;) {
    try {
      if ((await request({ path: '/static/app.css', timeoutMs: 2000 })).status === 200) return;
    } catch {}
    if (server.exitCode !== null || Date.now() > until) throw new Error('the server did not come up');
    await sleep(100);
  }
}

async function stopServer() {
  if (!server) return;
  if (server.exitCode === null) {
    server.kill('SIGTERM');
    await server.exited;
  }
  server = null;
}

// Instance B: in node 2's namespace, its own node first; reached at node 2's address on
// the clients' network.
const instanceB = { name: 'b', host: '10.213.19.2', port: 8080 };
let serverB = null;

async function startServerB() {
  const env = { ...process.env, QUENDRAL_DB_ADDRS: '127.0.0.1:3306,10.213.19.1:3306,10.213.19.3:3306' };
  delete env.DB_ADMIN_USER;
  delete env.DB_ADMIN_PASS;
  const log = fs.openSync(process.env.QUENDRAL_SERVER_LOG, 'a');
  // scripts/cluster exec replaces itself with the server, so the pid is the server's.
  serverB = spawn('scripts/cluster', ['exec', '2', process.env.QUENDRAL_BIN], { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  serverB.exited = new Promise((resolve) => serverB.once('exit', resolve));
  const until = Date.now() + 30000;
  for (;;) {
    try {
      if ((await request({ ...instanceB, path: '/static/app.css', timeoutMs: 2000 })).status === 200) return;
    } catch {}
    if (serverB.exitCode !== null || Date.now() > until) throw new Error('instance B did not come up');
    await sleep(100);
  }
}

async function stopServerB() {
  if (!serverB) return;
  if (serverB.exitCode === null) {
    serverB.kill('SIGTERM');
    await serverB.exited;
  }
  serverB = null;
}

// A page of instance A sent to instance B: B does not hold its briefing, stores nothing
// and says so, naming the participants.
async function crossInstanceCheck() {
  const a = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS);
  const b = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS, instanceB);
  const page = (await request({ path: '/new-briefing/', headers: { Cookie: a, 'HX-Request': 'true' } })).body.toString();
  const id = (page.match(/name="briefing" value="([^"]*)"/) || [])[1];
  const res = await request({ method: 'POST', path: '/add-participant/', headers: { Cookie: a, 'HX-Request': 'true' }, body: formBody([['briefing', id]]) });
  const n = (res.body.toString().match(/data-code="(\d+)-/) || [])[1];
  const sent = await request({
    ...instanceB,
    method: 'POST',
    path: '/submit-form/',
    headers: { Cookie: b, 'HX-Request': 'true' },
    body: formBody([['briefing', id], ['instructor-first', `${run}-cross`], ['location', run], [`participant-first-${n}`, `${run}-cross-p`], [`participant-last-${n}`, 'X']]),
  });
  const text = sent.body.toString();
  const refused = text.includes('id="briefing-refused"') && text.includes(`Nr. ${n}: ${run}-cross-p X`);
  const rows = sql(1, `SELECT COUNT(*) FROM quendral WHERE instructor_first = '${run}-cross'`)[0][0];
  console.log(`${refused && rows === '0' ? 'PASS' : 'FAIL'} a page of instance A sent to instance B: ${refused ? 'refused, its names listed' : 'NOT REFUSED'}, ${rows} rows stored`);
  return refused && rows === '0';
}
const kills = Number(process.env.QUENDRAL_DURABILITY_KILLS || 25);

function cluster(...args) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const child = spawn('scripts/cluster', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => (err += c));
    child.on('close', (code) =>
      code === 0 ? resolve(Date.now() - started) : reject(new Error(`scripts/cluster ${args.join(' ')}: ${err}`)),
    );
  });
}

function sql(node, query) {
  // A long run leaves tens of thousands of rows: more than spawnSync's default buffer.
  const r = spawnSync('scripts/cluster', ['sql', String(node), 'quendral', '--batch', '-N', '-e', query], {
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
  });
  if (r.status !== 0) throw new Error(`sql on node ${node} failed: ${r.stderr}`);
  return r.stdout
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('\t'));
}

async function synced(deadlineMs = 180000) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    const r = spawnSync('scripts/cluster', ['status'], { encoding: 'utf8' });
    if (r.status === 0) return;
    if (Date.now() > until) throw new Error(`the cluster did not settle:\n${r.stdout}`);
    await sleep(500);
  }
}

// The outcome the page states. Stored: the table came back, or the page says every
// number of the form was already stored (a resend after a commit whose answer was lost
// and which was settled as stored meanwhile). Otherwise the page says why.
function outcomeOf(res, numbers) {
  const text = res.body.toString();
  if (res.status !== 200) return { kind: 'error', detail: `status ${res.status}` };
  if (text.includes('id="not-stored"')) {
    const m = text.match(/nicht gespeichert: ([^<]*)/);
    return { kind: 'not-stored', detail: m ? m[1] : '' };
  }
  if (text.includes('id="nothing-stored"')) {
    const m = text.match(/nichts gespeichert: ([^<]*)/);
    const detail = m ? m[1] : '';
    const named = detail.match(/Nr\. ([\d, ]+) sind bereits gespeichert/);
    const stored = named ? named[1].split(', ') : [];
    if (numbers.every((n) => stored.includes(n))) return { kind: 'stored earlier', detail };
    return { kind: 'nothing-stored', detail };
  }
  if (text.includes('id="table"')) return { kind: 'stored' };
  return { kind: 'error', detail: 'a page with neither the table nor a notice' };
}

// One briefing: three codes, then the form sent until the page says it was stored (or
// the resends run out). Names carry the briefing's tag, so rows can be traced back.
async function briefing(session, agent, tag, record) {
  const numbers = [];
  for (let i = 0; i < 3; i++) {
    // Issuing a code touches no database; a minute without one is a fault of the run.
    for (let tries = 0; ; tries++) {
      try {
        const { code } = await issueCode(session, agent);
        numbers.push(code.split('-')[0]);
        break;
      } catch (e) {
        if (tries >= 300) throw e;
        await sleep(200);
      }
    }
  }
  const fields = [
    ['instructor-first', tag],
    ['instructor-last', 'Durability'],
    ['date', '2026-12-20'],
    ['time', '10:00'],
    ['state', 'Bayern'],
    ['location', run],
    ...numbers.flatMap((n, i) => [
      [`participant-first-${n}`, `${tag}-p${i}`],
      [`participant-last-${n}`, 'Teilnehmer'],
      [`participant-company-${n}`, 'Muster GmbH'],
    ]),
  ];
  const started = Date.now();
  const entry = { tag, acknowledged: false, sends: 0, wait: 0, answers: [] };
  record.push(entry);
  for (let attempt = 0; attempt < 60; attempt++) {
    entry.sends++;
    let outcome;
    try {
      const res = await request({
        method: 'POST',
        path: '/submit-form/',
        headers: { Cookie: session },
        body: formBody(fields),
        agent,
        timeoutMs: 120000,
      });
      outcome = outcomeOf(res, numbers);
      // Still being stored: the page learns the outcome by its ticket.
      const later = await awaitStore(res.body.toString(), { session, agent });
      if (later === 'stored') outcome = { kind: 'stored' };
      else if (later) outcome = { kind: later === 'not-stored' ? 'not-stored' : 'error', detail: `told ${later} after "wird noch gespeichert"` };
    } catch (e) {
      outcome = { kind: 'error', detail: e.message };
    }
    entry.answers.push(outcome.kind === 'stored' ? 'stored' : `${outcome.kind}: ${outcome.detail}`);
    if (outcome.kind === 'stored' || outcome.kind === 'stored earlier') {
      entry.acknowledged = true;
      break;
    }
    // The form's numbers are open no more, and not as stored: sending again cannot help.
    if (outcome.kind === 'nothing-stored') break;
    await sleep(500);
  }
  entry.wait = Date.now() - started;
}

// Submits briefings one after another until stop() is called; returns what happened.
function load(session, fault) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const record = [];
  let stopping = false;
  let k = 0;
  const done = (async () => {
    while (!stopping) await briefing(session, agent, `${run}-${fault}-${k++}`, record);
    agent.destroy();
  })();
  return {
    record,
    async stop() {
      stopping = true;
      await done;
      return record;
    },
  };
}

const faults = {
  // Another node dies and comes back from its own data (IST).
  'kill node 2, IST': async () => {
    await sleep(3000);
    await cluster('kill', '2');
    await sleep(5000);
    await cluster('start', '2');
  },
  // A node's data thrown away: the whole state comes over by rsync.
  'full SST of node 3': async () => {
    await sleep(3000);
    await cluster('sst', '3');
  },
  // Quendral's own node falls out of the primary component; the others go on.
  'partition node 1': async () => {
    await sleep(3000);
    await cluster('partition', '1');
    await sleep(20000);
    await cluster('heal', '1');
  },
  // Quendral's own node freezes for 30 s, then resumes.
  'SIGSTOP node 1, 30 s': async () => {
    await sleep(3000);
    const pid = spawnSync('scripts/cluster', ['pid', '1'], { encoding: 'utf8' }).stdout.trim();
    process.kill(Number(pid), 'SIGSTOP');
    await sleep(30000);
    process.kill(Number(pid), 'SIGCONT');
  },
  // Quendral's own node killed again and again, each time rejoining by IST.
  [`kill node 1, ${kills} times`]: async () => {
    for (let i = 0; i < kills; i++) {
      await sleep(1000);
      await cluster('kill', '1');
      await sleep(1000);
      await cluster('start', '1');
    }
  },
};

// Every row this run wrote on a node, by participant name: the instructor fields' tags.
function rowsOn(node) {
  const byName = new Map();
  for (const [participant, instructor] of sql(
    node,
    `SELECT participant_first, instructor_first FROM quendral WHERE location = '${run}'`,
  )) {
    if (!byName.has(participant)) byName.set(participant, []);
    byName.get(participant).push(instructor);
  }
  return byName;
}

// Stored once: every participant of an acknowledged briefing once on every node. Lost:
// one missing anywhere. Doubled: one there twice. Misfiled: a row with another
// briefing's fields.
function judge(record, nodes) {
  const tally = { acknowledged: 0, once: 0, doubled: 0, lost: 0, misfiled: 0, wait: 0, unacknowledgedStored: 0 };
  for (const entry of record) {
    tally.wait = Math.max(tally.wait, entry.wait);
    if (entry.acknowledged) tally.acknowledged++;
    let once = true;
    let doubled = false;
    let lost = false;
    let misfiled = false;
    let any = false;
    for (const byName of nodes) {
      for (let i = 0; i < 3; i++) {
        const name = `${entry.tag}-p${i}`;
        const found = byName.get(name) || [];
        byName.delete(name);
        if (found.length > 0) any = true;
        if (found.length !== 1) once = false;
        if (found.length > 1) doubled = true;
        if (found.length === 0 && entry.acknowledged) lost = true;
        if (found.some((instructor) => instructor !== entry.tag)) misfiled = true;
      }
    }
    if (misfiled) tally.misfiled++;
    if (doubled) tally.doubled++;
    if (entry.acknowledged) {
      if (lost) tally.lost++;
      else if (once && !misfiled) tally.once++;
    } else if (any) {
      tally.unacknowledgedStored++;
    }
  }
  return tally;
}

// Two instances times six instructors through each fault; every node's rows judged.
async function instructorsRun() {
  const count = Number(process.env.QUENDRAL_DURABILITY_INSTRUCTORS || 6);
  let ok = true;
  await startServer();
  await startServerB();
  try {
    ok = (await crossInstanceCheck()) && ok;
  } finally {
    await stopServerB();
    await stopServer();
  }
  const results = [];
  for (const fault of chosen) {
    await startServer();
    await startServerB();
    const tag = `${run}-${fault.replace(/[^a-z0-9]+/gi, '')}`.slice(0, 40);
    let stopping = false;
    const load = runInstructors([{ name: 'a' }, instanceB], count, tag, () => stopping);
    const started = Date.now();
    await faults[fault]();
    await synced();
    await sleep(2000);
    stopping = true;
    const { record, errors } = await load;
    const crashed = server.exitCode !== null || serverB.exitCode !== null;
    await stopServerB();
    await stopServer();
    if (crashed) throw new Error(`a server ended during "${fault}"; see ${process.env.QUENDRAL_SERVER_LOG}`);
    console.error(`durability: ${fault}: ${record.length} briefings in ${Math.round((Date.now() - started) / 1000)} s`);
    for (const e of record) if (e.answers.length !== 1 || !e.acknowledged) console.error(`  ${e.tag}: ${e.answers.join(' | ')}`);
    for (const e of [...new Set(errors)]) console.error(`  error: ${e}`);
    results.push({ fault, record, tag, errors });
  }
  await synced();
  const pad = (s, n) => String(s).padEnd(n);
  console.log(
    `${pad('fault (2 instances x ' + count + ' instructors)', 40)} ${pad('briefings', 9)} ${pad('acknowledged', 12)} ` +
      `${pad('rows', 5)} ${pad('misfiled', 8)} ${pad('lost', 4)} ${pad('half', 4)} ${pad('doubled', 7)} strays (nodes 1, 2, 3)`,
  );
  for (const r of results) {
    const per = [1, 2, 3].map((n) =>
      judgeRows(r.record, sql(n, `SELECT participant_first, instructor_first FROM quendral WHERE location = '${r.tag}'`)),
    );
    const t = per[0];
    const bad = per.some((p) => p.misfiledRows || p.lost || p.halfWritten || p.doubled || p.strays || p.rows !== t.rows);
    if (bad || !t.acknowledged || r.errors.length) ok = false;
    console.log(
      `${pad(r.fault, 40)} ${pad(t.briefings, 9)} ${pad(t.acknowledged, 12)} ${pad(per.map((p) => p.rows).join('/'), 5)} ` +
        `${pad(per.map((p) => p.misfiledRows).join('/'), 8)} ${pad(per.map((p) => p.lost).join('/'), 4)} ` +
        `${pad(per.map((p) => p.halfWritten).join('/'), 4)} ${pad(per.map((p) => p.doubled).join('/'), 7)} ` +
        `${per.map((p) => p.strays).join(', ')}${r.errors.length ? ` (${r.errors.length} instructors stopped by errors)` : ''}`,
    );
  }
  const checksums = [1, 2, 3].map((n) => sql(n, 'CHECKSUM TABLE quendral')[0][1]);
  const same = checksums.every((c) => c === checksums[0]);
  if (!same) ok = false;
  console.log(`CHECKSUM TABLE on nodes 1, 2, 3: ${checksums.join(', ')} (${same ? 'equal' : 'DIFFERENT'})`);
  return ok;
}

const args = process.argv.slice(2);
const instructorsMode = args.includes('--instructors');
const wanted = args.filter((a) => a !== '--instructors');
const chosen = Object.keys(faults).filter((f) => wanted.length === 0 || wanted.some((w) => f.includes(w)));
await synced();
if (instructorsMode) {
  process.exit((await instructorsRun()) ? 0 : 1);
}
const results = [];
for (const fault of chosen) {
  await startServer();
  const session = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS);
  const l = load(session, fault.replace(/[^a-z0-9]+/gi, '_'));
  const started = Date.now();
  await faults[fault]();
  await synced();
  await sleep(2000);
  const record = await l.stop();
  const crashed = server.exitCode !== null;
  await stopServer();
  if (crashed) throw new Error(`the server ended during "${fault}"; see ${process.env.QUENDRAL_SERVER_LOG}`);
  const seconds = Math.round((Date.now() - started) / 1000);
  results.push({ fault, record });
  console.error(
    `durability: ${fault}: ${record.length} briefings in ${seconds} s, ${record.reduce((s, e) => s + e.sends, 0)} sends`,
  );
  for (const e of record) if (e.sends > 1 || !e.acknowledged) console.error(`  ${e.tag}: ${e.answers.join(' | ')}`);
}
await synced();
const nodes = [1, 2, 3].map((n) => rowsOn(n));
for (const r of results) r.tally = judge(r.record, nodes);
// What is left was written by nobody's briefing (empty names, numbers without fields).
const strays = nodes.map((byName) => [...byName.values()].reduce((s, v) => s + v.length, 0));
const checksums = [1, 2, 3].map((n) => sql(n, 'CHECKSUM TABLE quendral')[0][1]);
const pad = (s, n) => String(s).padEnd(n);
console.log(
  `${pad('fault', 24)} ${pad('acknowledged', 12)} ${pad('stored once', 11)} ${pad('doubled', 7)} ` +
    `${pad('lost', 4)} ${pad('misfiled', 8)} longest wait`,
);
let bad = false;
for (const { fault, tally: t } of results) {
  if (t.doubled || t.lost || t.misfiled || !t.acknowledged) bad = true;
  console.log(
    `${pad(fault, 24)} ${pad(t.acknowledged, 12)} ${pad(t.once, 11)} ${pad(t.doubled, 7)} ${pad(t.lost, 4)} ` +
      `${pad(t.misfiled, 8)} ${(t.wait / 1000).toFixed(1)} s` +
      (t.unacknowledgedStored ? ` (${t.unacknowledgedStored} stored without acknowledgement)` : ''),
  );
}
const same = checksums.every((c) => c === checksums[0]);
if (!same) bad = true;
console.log(`CHECKSUM TABLE on nodes 1, 2, 3: ${checksums.join(', ')} (${same ? 'equal' : 'DIFFERENT'})`);
if (strays.some((n) => n > 0)) bad = true;
console.log(`rows of no submitted briefing on nodes 1, 2, 3: ${strays.join(', ')}`);
process.exit(bad ? 1 : 0);
