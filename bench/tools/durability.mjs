// Durability under faults: one instructor submits three-participant briefings without a
// pause, resending every page that says the briefing was not stored, while the cluster
// suffers one fault after another. Afterwards each node's rows are compared with what
// Quendral acknowledged. Prints one table row per fault:
//   fault, acknowledged, stored once, doubled, lost, misfiled, longest wait
// and a line with each node's CHECKSUM TABLE; exits 1 when anything was lost, doubled
// or misfiled, or the checksums differ.
//
//   node bench/tools/durability.mjs [fault ...]     (default: every fault, in order)
// Run inside node 1's namespace (scripts/soak --cluster does), from the repository root,
// with INSTRUCTOR_USER, INSTRUCTOR_PASS, the database account and QUENDRAL_DB_ADDRS in the
// environment, QUENDRAL_BIN naming the server and QUENDRAL_SERVER_LOG its log. The server
// is started afresh before each fault, so each begins with Quendral on node 1, the first
// address; faults are made with scripts/cluster.
import http from 'node:http';
import fs from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { request, formBody, signInInstructor, sleep } from './http.mjs';
import { issueCode } from './road.mjs';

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

const wanted = process.argv.slice(2);
const chosen = Object.keys(faults).filter((f) => wanted.length === 0 || wanted.some((w) => f.includes(w)));
await synced();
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
