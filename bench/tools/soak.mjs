// Reliability checks too slow for the test suite: a crowd through the whole quiz with
// briefings submitted at the same time, a database restart under load, and a list of
// bad input. Prints one PASS or FAIL line per check; exits 1 when any check failed.
//
//   node bench/tools/soak.mjs [load] [restart] [bad-input] [stall] ...   (default: all)
// Environment: INSTRUCTOR_USER, INSTRUCTOR_PASS, QUENDRAL_SERVER_PID (the server's
// process id), QUENDRAL_DB_DIR (the private instance, driven through scripts/db). Run
// from the repository root with the table already holding rows (scripts/soak seeds it).
import http from 'node:http';
import fs from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { request, formBody, signInInstructor, rawExchange, statusLines, sleep, participantCookie } from './http.mjs';
import { issueCode, road } from './road.mjs';
import { attacks } from './attacks.mjs';
import { runInstructors, judgeRows } from './instructors.mjs';

const serverPid = Number(process.env.QUENDRAL_SERVER_PID || 0);
const run = Date.now().toString(36);
let failures = 0;

function report(name, ok, detail = '') {
  if (!ok) failures++;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

function serverAlive() {
  if (!serverPid) return true;
  try {
    process.kill(serverPid, 0);
    return true;
  } catch {
    return false;
  }
}

function serverThreads() {
  if (!serverPid) return NaN;
  const m = fs.readFileSync(`/proc/${serverPid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m);
  return m ? Number(m[1]) : NaN;
}

// The administrator's view of the table, through the instance's own client.
function sql(query) {
  const r = spawnSync('scripts/db', ['sql', 'quendral', '--batch', '-N', '-e', query], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sql failed: ${r.stderr}`);
  return r.stdout
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('\t'));
}

// Asynchronous, so the load's own timers and answers keep flowing meanwhile.
function db(command) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const child = spawn('scripts/db', [command], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => (err += c));
    child.on('close', (code) =>
      code === 0 ? resolve(Date.now() - started) : reject(new Error(`scripts/db ${command} failed: ${err}`)),
    );
  });
}

async function stillServing() {
  try {
    const res = await request({ path: '/static/app.css', timeoutMs: 5000 });
    return serverAlive() && res.status === 200;
  } catch {
    return false;
  }
}

async function counterNow(session) {
  const res = await request({ path: '/new-briefing/', headers: { Cookie: session } });
  const m = res.body.toString().match(/data-counter="(\d+)"/);
  if (!m) throw new Error('the briefing form shows no counter');
  return Number(m[1]);
}

function rowsNaming(body, name) {
  return body.split('<tr').filter((segment) => segment.includes(`>${name}<`)).length;
}

async function submit(session, instructor, participantFields, agent, timeoutMs = 15000) {
  const fields = [
    ['instructor-first', instructor],
    ['instructor-last', 'Soak'],
    ['date', '2026-12-20'],
    ['time', '10:00'],
    ['state', 'Bayern'],
    ['location', 'Halle 1'],
    ...participantFields,
  ];
  const res = await request({
    method: 'POST',
    path: '/submit-form/',
    headers: { Cookie: session },
    body: formBody(fields),
    agent,
    timeoutMs,
  });
  const text = res.body.toString();
  return {
    status: res.status,
    stored: res.status === 200 && !text.includes('id="not-stored"') && !text.includes('id="still-storing"'),
    // Neither stored nor refused yet: told "wird noch gespeichert".
    pending: text.includes('id="still-storing"'),
    readFailed: text.includes('class="read-failed"'),
    shown: rowsNaming(text, instructor),
    more: moreRowFields(text),
  };
}

// The hidden fields of the table's "Ältere laden" row, null when no older rows remain.
function moreRowFields(text) {
  const at = text.indexOf('id="more-rows"');
  if (at < 0) return null;
  const form = text.slice(at, text.indexOf('</form>', at));
  const fields = [];
  for (const m of form.matchAll(/<input type="hidden" name="([a-z]+)" value="([^"]*)">/g)) fields.push([m[1], m[2]]);
  return fields;
}

// The rows naming the instructor on every page the answer to a submission leads to: its
// own newest rows, then each older page through the "Ältere laden" row, as the instructor
// would scroll. Older pages are read by id, so rows stored since do not shift them.
async function shownOnAllPages(session, submission) {
  let shown = submission.shown;
  let more = submission.more;
  while (more) {
    const res = await request({
      method: 'POST',
      path: '/older-rows/',
      headers: { Cookie: session, 'HX-Request': 'true' },
      body: formBody(more),
      timeoutMs: 30000,
    });
    const text = res.body.toString();
    if (res.status !== 200 || text.includes('class="read-failed"')) throw new Error(`older rows: status ${res.status}`);
    shown += rowsNaming(text, submission.instructor);
    more = moreRowFields(text);
  }
  return shown;
}

function participantFields(numbers, nameOf) {
  return numbers.flatMap((n) => [
    [`participant-first-${n}`, nameOf(n)],
    [`participant-last-${n}`, `Last${n}`],
    [`participant-company-${n}`, `Firma${n}`],
  ]);
}

// Signs in with one code from two connections at once: exactly one may be admitted.
// Returns how many were, and the participant cookie the admitted one was handed.
async function signInTwice(code, agent) {
  const attempt = () => request({ method: 'POST', path: '/external-login/', body: formBody([['login', code]]), agent });
  const answers = await Promise.all([attempt(), attempt()]);
  let admitted = 0;
  let cookie = '';
  for (const a of answers) {
    if (a.status !== 200) throw new Error(`sign-in: status ${a.status}`);
    const text = a.body.toString();
    if (text.includes('id="participant-form"')) {
      admitted++;
      cookie = participantCookie(a);
    } else if (!text.includes('id="sign-in"')) throw new Error('sign-in: neither the name form nor the sign-in area');
  }
  return { admitted, cookie };
}

// 200 participants through the whole quiz (half of them with a wrong round first) while
// 10 briefings are submitted, each by its own worker right after issuing its 20 codes.
async function loadCheck(session) {
  const workers = 10;
  const perWorker = 20;
  const start = await counterNow(session);
  const numbers = Array.from({ length: workers * perWorker }, (_, i) => start + 1 + i);
  const nameOf = (n) => `s${run}-${n}`;
  // Every briefing carries the fields of every number, so whichever submission reads a
  // number stores the right names for it.
  const fields = participantFields(numbers, nameOf);
  const errors = [];
  const codes = [];
  let twice = 0;
  let requests = 0;
  const briefings = [];
  const worker = async (k) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const mine = [];
    for (let i = 0; i < perWorker; i++) {
      const { code } = await issueCode(session, agent);
      requests++;
      mine.push(code);
      codes.push(code);
    }
    const roads = mine.map(async (code, i) => {
      // Each phone has an address of its own, as in a room full of them: the caps and
      // throttles per client then see one phone each.
      const localAddress = `127.0.1.${k * perWorker + i + 1}`;
      const phone = new http.Agent({ keepAlive: true, localAddress });
      const { admitted, cookie } = await signInTwice(code, phone);
      requests += 2;
      if (admitted !== 1) twice++;
      await road(code, { wrongRound: i % 2 === 0, names: [nameOf(code.split('-')[0]), 'L', 'F'], signedIn: true, cookie, localAddress });
      requests += i % 2 === 0 ? 7 : 4;
      const again = await request({ method: 'POST', path: '/external-login/', body: formBody([['login', code]]), agent: phone });
      phone.destroy();
      requests++;
      if (again.body.toString().includes('id="participant-form"')) twice++;
    });
    const instructor = `b${run}x${k}z`;
    const b = await submit(session, instructor, fields, agent);
    requests++;
    briefings.push({ instructor, ...b });
    const settled = await Promise.allSettled(roads);
    for (const s of settled) if (s.status === 'rejected') errors.push(s.reason.message);
    agent.destroy();
  };
  const settled = await Promise.allSettled(Array.from({ length: workers }, (_, k) => worker(k)));
  for (const s of settled) if (s.status === 'rejected') errors.push(s.reason.message);

  const failedBriefings = briefings.filter((b) => !b.stored).length;
  const distinct = new Set(codes.map((c) => c.split('-')[0])).size;
  report(
    'load: 200 participants and 10 briefings, zero failed requests',
    errors.length === 0 && failedBriefings === 0 && briefings.length === workers,
    `${requests} requests, ${errors.length} failed${errors.length ? ' (' + [...new Set(errors)].slice(0, 3).join('; ') + ')' : ''}, ${failedBriefings} briefings not stored`,
  );
  report(
    'load: codes distinct and consecutive, none admitted twice',
    distinct === numbers.length && twice === 0 && codes.every((c) => numbers.includes(Number(c.split('-')[0]))),
    `${distinct} distinct numbers of ${codes.length}, ${twice} double admissions`,
  );
  const rows = sql(
    `SELECT participant_first, COUNT(*) FROM quendral WHERE instructor_first LIKE 'b${run}x%' GROUP BY participant_first`,
  );
  const counts = new Map(rows.map(([name, c]) => [name, Number(c)]));
  const missing = numbers.filter((n) => counts.get(nameOf(n)) !== 1);
  const strays = rows.filter(([name]) => !name.startsWith(`s${run}-`));
  report(
    'load: every submitted participant stored exactly once',
    missing.length === 0 && strays.length === 0 && counts.size === numbers.length,
    `${counts.size} participants stored, ${missing.length} missing or doubled${missing.length ? ' (e.g. ' + missing.slice(0, 5).join(', ') + ')' : ''}, ${strays.length} other rows`,
  );
}

// Participants and submissions keep running while the database stops and starts again.
async function restartCheck(session) {
  let running = true;
  const known = new Map(); // participant number -> name posted for it
  const nameOf = (n) => `r${run}-${n}`;
  const stats = { requests: 0, unanswered: [], roadFailures: [], roads: 0, storedEarly: 0 };
  const submissions = [];
  const timed = async (fn) => {
    stats.requests++;
    try {
      return await fn();
    } catch (e) {
      if (e.message === 'timeout' || e.code) stats.unanswered.push(e.message || e.code);
      throw e;
    }
  };
  // Each phone signs in from an address of its own, as in a room: the guessing throttle
  // counts per address, and twenty phones sharing one would be a guesser to it.
  const participant = async (_, k) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const localAddress = `127.0.2.${k + 1}`;
    while (running) {
      try {
        const { code } = await timed(() => issueCode(session, agent));
        known.set(Number(code.split('-')[0]), nameOf(code.split('-')[0]));
        // A submission may store a participant mid-quiz: its phone then says so and is done.
        const t = await timed(() => road(code, { timeoutMs: 10000, localAddress, storedEnds: true }));
        stats.roads++;
        if (t.stored) stats.storedEarly++;
      } catch (e) {
        stats.roadFailures.push(e.message);
        await sleep(50);
      }
    }
    agent.destroy();
  };
  const submitter = async (k) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; running; i++) {
      const instructor = `r${run}b${k}x${i}z`;
      try {
        const { code } = await timed(() => issueCode(session, agent));
        known.set(Number(code.split('-')[0]), nameOf(code.split('-')[0]));
        const numbers = [...known.keys()];
        const b = await timed(() =>
          submit(session, instructor, participantFields(numbers, (n) => known.get(n)), agent, 10000),
        );
        submissions.push({ instructor, at: Date.now(), ...b });
      } catch (e) {
        submissions.push({ instructor, at: Date.now(), status: 0, stored: false, error: e.message });
      }
      await sleep(100);
    }
    agent.destroy();
  };
  const load = [
    ...Array.from({ length: 20 }, participant),
    ...Array.from({ length: 3 }, (_, k) => submitter(k)),
  ];

  await sleep(2000);
  const stopMs = await db('stop');
  const downAt = Date.now();
  await sleep(2000);
  const outageAnswers = submissions.filter((s) => s.at > downAt).length;
  await db('start');
  const upAt = Date.now();
  // The pool must serve the table again within a second of the database's return.
  let recoveredMs = -1;
  while (Date.now() - upAt < 10000) {
    try {
      const res = await request({ path: '/internal-login/', headers: { Cookie: session }, timeoutMs: 5000 });
      const text = res.body.toString();
      if (res.status === 200 && text.includes('<tr data-id=') && !text.includes('class="read-failed"')) {
        recoveredMs = Date.now() - upAt;
        break;
      }
    } catch {
      // an unanswered poll is counted by the load's own figures
    }
    await sleep(20);
  }
  await sleep(2000);
  running = false;
  await Promise.allSettled(load);

  const acknowledged = submissions.filter((s) => s.stored);
  const refused = submissions.filter((s) => !s.stored && !s.pending);
  report(
    'restart: every request answered during the outage, no hang',
    stats.unanswered.length === 0,
    `${stats.requests} requests, ${stats.unanswered.length} unanswered${stats.unanswered.length ? ' (' + [...new Set(stats.unanswered)].join(', ') + ')' : ''}; ${outageAnswers} submissions answered while the database was down (stop took ${stopMs} ms)`,
  );
  report(
    'restart: participants unaffected, server alive',
    stats.roadFailures.length === 0 && serverAlive() && (await stillServing()),
    `${stats.roads} roads (${stats.storedEarly} ended early, stored mid-quiz), ${stats.roadFailures.length} failed${stats.roadFailures.length ? ' (' + [...new Set(stats.roadFailures)].slice(0, 3).join('; ') + ')' : ''}`,
  );
  report(
    'restart: the pool recovers within a second of the database',
    recoveredMs >= 0 && recoveredMs <= 1000,
    recoveredMs >= 0 ? `table read again ${recoveredMs} ms after the database answered` : 'not within 10 s',
  );
  const instructorCounts = new Map(
    sql(`SELECT instructor_first, COUNT(*) FROM quendral WHERE instructor_first LIKE 'r${run}b%' GROUP BY instructor_first`).map(
      ([n, c]) => [n, Number(c)],
    ),
  );
  const wrong = [];
  for (const s of acknowledged) {
    if (s.readFailed) continue;
    const stored = instructorCounts.get(s.instructor) || 0;
    const shown = await shownOnAllPages(session, s);
    if (stored !== shown) wrong.push(`${s.instructor}: shown ${shown}, stored ${stored}`);
  }
  const halfWritten = refused.filter((s) => s.status === 200 && (instructorCounts.get(s.instructor) || 0) > 0);
  const doubled = sql(
    `SELECT participant_first, COUNT(*) FROM quendral WHERE participant_first LIKE 'r${run}-%' GROUP BY participant_first HAVING COUNT(*) > 1`,
  );
  report(
    'restart: no acknowledged briefing missing or duplicated',
    wrong.length === 0 && doubled.length === 0 && halfWritten.length === 0 && acknowledged.length > 0,
    `${acknowledged.length} acknowledged, ${refused.length} refused; ${wrong.length} differ from what was acknowledged${wrong.length ? ' (' + wrong.slice(0, 3).join('; ') + ')' : ''}, ${doubled.length} participants stored twice, ${halfWritten.length} refused briefings with rows`,
  );
}

// The database's process stopped (SIGSTOP) for 80 s while twenty instructors, each signed
// in on its own with one participant, submit their briefing and once more later: every
// submission is answered (within 15 s), told "wird noch gespeichert", and once the
// database runs again each page asking by its ticket is told stored, each participant in
// exactly one row. The stop ends on every way out.
async function stallCheck() {
  const seconds = Number(process.env.QUENDRAL_SOAK_STALL_S || 80);
  const count = 20;
  const pid = Number(fs.readFileSync(`${process.env.QUENDRAL_DB_DIR}/mariadb.pid`, 'utf8').trim());
  if (!/^(mariadbd|mysqld)/.test(fs.readFileSync(`/proc/${pid}/comm`, 'utf8'))) {
    throw new Error(`pid ${pid} is no database server`);
  }
  const tag = `${run}s`;
  const instructors = [];
  for (let k = 0; k < count; k++) {
    const session = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS);
    const { code } = await issueCode(session);
    const n = Number(code.split('-')[0]);
    const fields = [
      ['instructor-first', `${tag}${k}`], ['instructor-last', 'Stall'], ['date', '2026-12-20'],
      ['time', '10:00'], ['state', 'Bayern'], ['location', tag],
      ...participantFields([n], () => `${tag}-${n}`),
    ];
    instructors.push({ session, n, fields });
  }
  const post = async (who) => {
    const started = Date.now();
    try {
      const res = await request({
        method: 'POST', path: '/submit-form/', headers: { Cookie: who.session, 'HX-Request': 'true' },
        body: formBody(who.fields), timeoutMs: (seconds + 30) * 1000,
      });
      return { ms: Date.now() - started, text: res.body.toString() };
    } catch (e) {
      return { ms: Date.now() - started, text: '', error: e.message };
    }
  };
  let first = [];
  let resent = [];
  const stoppedAt = Date.now();
  process.kill(pid, 'SIGSTOP');
  try {
    // kill returns before every thread has stopped; one already woken may still answer.
    const stoppedThreads = () =>
      fs.readdirSync(`/proc/${pid}/task`).every((t) => {
        const stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
        return stat[stat.lastIndexOf(')') + 2] === 'T';
      });
    for (const until = Date.now() + 10000; !stoppedThreads(); await sleep(1)) {
      if (Date.now() > until) throw new Error('the database did not stop');
    }
    first = await Promise.all(instructors.map(post));
    // Sent again while the database is still stopped, as an impatient instructor would.
    resent = await Promise.all(instructors.map(post));
    const left = stoppedAt + seconds * 1000 - Date.now();
    if (left > 0) await sleep(left);
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  const resumedAt = Date.now();
  const answers = [...first, ...resent];
  const slowest = Math.max(...answers.map((a) => a.ms));
  const pending = first.filter((a) => a.text.includes('wird noch gespeichert – die Seite sagt Bescheid')).length;
  const tickets = first.map((a) => (a.text.match(/id="still-storing"[^>]*data-store="(\d+)"/) || [])[1]);
  // Each page asks by its ticket, as the page does every second, until it is told.
  const told = await Promise.all(
    instructors.map(async (who, k) => {
      if (!tickets[k]) return { kind: 'no ticket' };
      while (Date.now() - resumedAt < 60000) {
        const res = await request({ path: `/store-outcome/?store=${tickets[k]}`, headers: { Cookie: who.session, 'HX-Request': 'true' } });
        const text = res.body.toString();
        if (!text.includes('id="still-storing"')) {
          return { kind: text.includes('id="stored-late"') ? 'stored' : 'other', ms: Date.now() - resumedAt };
        }
        await sleep(200);
      }
      return { kind: 'still storing after 60 s' };
    }),
  );
  const storedTold = told.filter((t) => t.kind === 'stored');
  const rows = sql(`SELECT participant_first, COUNT(*) FROM quendral WHERE location = '${tag}' GROUP BY participant_first`);
  const once = rows.filter(([, c]) => c === '1').length;
  const doubled = rows.filter(([, c]) => Number(c) > 1).length;
  report(
    `stall: ${count} submissions while the database is stopped for ${seconds} s answered within 15 s`,
    answers.every((a) => !a.error) && slowest <= 15000 && pending === count,
    `${answers.length} answers (${count} first, the slowest after ${(Math.max(...first.map((a) => a.ms)) / 1000).toFixed(1)} s; ` +
      `${count} resent, the slowest after ${(Math.max(...resent.map((a) => a.ms)) / 1000).toFixed(1)} s, ` +
      `${resent.filter((a) => a.text.includes('werden gerade gespeichert')).length} told their participants are being stored); ` +
      `${pending} told "wird noch gespeichert"${answers.some((a) => a.error) ? `; errors: ${[...new Set(answers.filter((a) => a.error).map((a) => a.error))].join(', ')}` : ''}`,
  );
  report(
    'stall: once the database answers, every page is told stored and every participant is stored once',
    storedTold.length === count && once === count && doubled === 0,
    `${storedTold.length} of ${count} pages told stored, the last ${(Math.max(0, ...storedTold.map((t) => t.ms)) / 1000).toFixed(1)} s after the database ran again; ` +
      `${once} participants in one row, ${doubled} in more, ${count - once - doubled} in none`,
  );
}

// Each case sends something a browser never would; every one must be answered (or the
// connection closed) without harming the server.
async function badInputCheck(session) {
  const MiB = 1024 * 1024;
  const post = (path, body, extra = '') =>
    `POST ${path} HTTP/1.1\r\nHost: soak\r\nCookie: ${session}\r\nContent-Type: application/x-www-form-urlencoded\r\n${extra}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`;
  const cases = [
    {
      name: 'header block over 1 MiB answers 431',
      run: async () => {
        const r = await rawExchange(`GET / HTTP/1.1\r\nHost: soak\r\nX-Filler: ${'a'.repeat(MiB + 4096)}\r\n\r\n`);
        const s = statusLines(r.data);
        return [s[0] === 431, `status ${s[0] ?? 'none'}${r.error ? ', ' + r.error : ''}`];
      },
    },
    {
      name: 'header block over 1 MiB in many lines answers 431',
      run: async () => {
        const lines = Array.from({ length: 2100 }, (_, i) => `X-H${i}: ${'b'.repeat(500)}\r\n`).join('');
        const r = await rawExchange(`GET / HTTP/1.1\r\nHost: soak\r\n${lines}\r\n`);
        const s = statusLines(r.data);
        return [s[0] === 431, `status ${s[0] ?? 'none'}`];
      },
    },
    {
      name: '11 MiB URL-encoded body yields no fields',
      run: async () => {
        const body = 'search=nothing-matches-this&pad=' + 'a'.repeat(11 * MiB);
        const res = await request({ method: 'POST', path: '/search/', headers: { Cookie: session }, body, timeoutMs: 30000 });
        const text = res.body.toString();
        // Without fields the search is empty and lists every row.
        return [res.status === 200 && text.includes('<tr data-id='), `status ${res.status}, ${text.split('<tr data-id=').length - 1} rows listed`];
      },
    },
    {
      name: 'malformed multipart body answered',
      run: async () => {
        const variants = [
          ['multipart/form-data; boundary=XyZ', '--XyZ\r\nContent-Disposition: form-data; name="search"\r\n\r\nzander'],
          ['multipart/form-data', '--XyZ\r\n\r\n--XyZ--\r\n'],
          ['multipart/form-data; boundary=XyZ', '--XyZ\r\nContent-Disposition: form-data; name="search\r\n\r\n\r\n--XyZ'],
          ['multipart/form-data; boundary=XyZ', 'garbage without any boundary'],
        ];
        const statuses = [];
        for (const [type, body] of variants) {
          const res = await request({ method: 'POST', path: '/search/', headers: { Cookie: session, 'Content-Type': type }, body });
          statuses.push(res.status);
        }
        return [statuses.every((s) => s < 500), `statuses ${statuses.join(', ')}`];
      },
    },
    {
      name: 'invalid percent-encoding in the path answered',
      run: async () => {
        const paths = ['/static/%zz', '/%E0%A4%A', '/search%/', '/static/%', '/%00/', '/static/..%2f..%2fdb/schema.sql'];
        const out = [];
        let ok = true;
        for (const p of paths) {
          const r = await rawExchange(`GET ${p} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n`);
          const s = statusLines(r.data)[0];
          out.push(`${p} ${s ?? 'none'}`);
          if (!s || s >= 500) ok = false;
          if (p.includes('schema') && r.data.toString().includes('CREATE TABLE')) ok = false;
        }
        return [ok, out.join(', ')];
      },
    },
    {
      name: 'invalid percent-encoding in the body answered',
      run: async () => {
        const r = await rawExchange(post('/search/', 'search=%zz%4&x=%') + 'search=%zz%4&x=%', { idleMs: 500 });
        const s = statusLines(r.data)[0];
        return [s === 200, `status ${s ?? 'none'}`];
      },
    },
    {
      name: 'NUL and markup in names stored as sent, shown escaped',
      run: async () => {
        const { code } = await issueCode(session);
        const n = code.split('-')[0];
        const first = Buffer.from('Ab\x00cd', 'latin1');
        const last = Buffer.from('<b>O\'Neil & "Co"</b>', 'utf8');
        const instructor = `u${run}z`;
        const b = await submit(session, instructor, [
          [`participant-first-${n}`, first],
          [`participant-last-${n}`, last],
          [`participant-company-${n}`, 'Müller'],
        ]);
        // The submission also stores numbers issued earlier and never submitted (empty names):
        // only the row with this participant's company counts.
        const rows = sql(
          `SELECT HEX(participant_first), HEX(participant_last) FROM quendral WHERE instructor_first = '${instructor}' AND company <> ''`,
        );
        const storedOk = rows.length === 1 && rows[0][0] === first.toString('hex').toUpperCase() && rows[0][1] === last.toString('hex').toUpperCase();
        const res = await request({ method: 'POST', path: '/search/', headers: { Cookie: session }, body: formBody([['search', instructor]]) });
        const shown = res.body;
        const escaped = !shown.includes(0) && !shown.toString().includes('<b>O') && shown.toString().includes('&lt;b&gt;');
        return [b.stored && storedOk && escaped, `stored ${b.stored ? 'as sent: ' + storedOk : 'NOT (the page says not stored)'}, shown escaped: ${escaped}`];
      },
    },
    {
      // The name columns hold text (utf8mb4) and the database refuses bytes that are no
      // UTF-8, which browsers never send: the briefing is refused as a whole, the page says
      // so, and nothing of it is stored.
      name: 'invalid UTF-8 in a name refuses the briefing, says so, stores nothing',
      run: async () => {
        const { code } = await issueCode(session);
        const n = code.split('-')[0];
        const first = Buffer.from([0x41, 0xff, 0xfe, 0x42, 0xc3]);
        const instructor = `v${run}z`;
        const b = await submit(session, instructor, [
          [`participant-first-${n}`, first],
          [`participant-last-${n}`, 'Zweiter'],
        ]);
        const rows = sql(`SELECT COUNT(*) FROM quendral WHERE instructor_first = '${instructor}'`);
        const none = rows.length === 1 && rows[0][0] === '0';
        const res = await request({ method: 'POST', path: '/search/', headers: { Cookie: session }, body: formBody([['search', instructor]]) });
        return [
          !b.stored && none && res.status === 200,
          `page ${b.stored ? 'says stored' : 'says not stored'}, rows stored ${rows.length ? rows[0][0] : '?'}, search status ${res.status}`,
        ];
      },
    },
    {
      name: '10,000 form fields read, 10,001 yield none',
      run: async () => {
        const search = async (count) => {
          const fields = [['search', 'zander'], ...Array.from({ length: count - 1 }, (_, i) => [`f${i}`, 'x'])];
          const res = await request({ method: 'POST', path: '/search/', headers: { Cookie: session }, body: formBody(fields) });
          return { res, rows: res.body.toString().split('<tr data-id=').length - 1 };
        };
        const read = await search(10000);
        const over = await search(10001);
        // Read, the search lists the Zanders; yielding none, it lists every row.
        const ok = read.res.status === 200 && over.res.status === 200 && read.rows > 0 && over.rows > read.rows;
        return [ok, `status ${read.res.status} in ${read.res.ms.toFixed(0)} ms listing ${read.rows} rows; one field more: ${over.rows} rows`];
      },
    },
    {
      name: 'path of 100,000 characters answered',
      run: async () => {
        const out = [];
        let ok = true;
        for (const p of ['/' + 'a'.repeat(100000), '/static/' + 'b'.repeat(100000), '/' + 'c/'.repeat(50000)]) {
          const r = await rawExchange(`GET ${p} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n`);
          const s = statusLines(r.data)[0];
          out.push(String(s ?? 'none'));
          // A file name too long for the file system is one of the static files' "other
          // failures", answered with their plain 500 text; anything else must be below 500.
          const staticFailure = p.startsWith('/static/') && s === 500 && r.data.toString().includes('500 Internal Server Error');
          if (!s || (s >= 500 && !staticFailure)) ok = false;
        }
        return [ok, `statuses ${out.join(', ')}`];
      },
    },
    {
      name: 'pipelined requests answered in order',
      run: async () => {
        const r = await rawExchange(
          'GET /static/app.css HTTP/1.1\r\nHost: soak\r\n\r\n' +
            'GET /no-such-page HTTP/1.1\r\nHost: soak\r\n\r\n' +
            'GET /new-briefing HTTP/1.1\r\nHost: soak\r\n\r\n' +
            post('/search/', 'search=zander').replace('Host: soak\r\n', 'Host: soak\r\nConnection: close\r\n') +
            'search=zander',
        );
        const s = statusLines(r.data);
        return [s.join(',') === '200,200,301,200' && r.closedByServer, `statuses ${s.join(', ')}, closed by server: ${r.closedByServer}`];
      },
    },
    {
      name: 'clients disconnecting mid-body leave no thread behind',
      run: async () => {
        const before = serverThreads();
        for (let i = 0; i < 20; i++) {
          await rawExchange(null, {
            idleMs: 50,
            deadlineMs: 300,
            writeChunks: [post('/search/', 'x'.repeat(1000000)) + 'search=' + 'y'.repeat(1000)],
          });
        }
        let after = serverThreads();
        const deadline = Date.now() + 5000;
        while (after > before && Date.now() < deadline) {
          await sleep(100);
          after = serverThreads();
        }
        return [after <= before, `threads ${before} before, ${after} after 20 abandoned bodies`];
      },
    },
    {
      name: 'HTTP/1.0 without Host answered and closed',
      run: async () => {
        const r = await rawExchange('GET / HTTP/1.0\r\n\r\n');
        const s = statusLines(r.data)[0];
        return [s !== undefined && s < 500 && r.closedByServer, `status ${s ?? 'none'}, closed by server: ${r.closedByServer}`];
      },
    },
  ];
  for (const c of cases) {
    let ok = false;
    let detail = '';
    try {
      [ok, detail] = await c.run();
    } catch (e) {
      detail = `error: ${e.message}`;
    }
    const serving = await stillServing();
    report(`bad input: ${c.name}`, ok && serving, `${detail}${serving ? '' : '; SERVER NO LONGER SERVING'}`);
  }
}

// Twelve instructors signed in to this Quendral at once (one account), each running
// briefings of three phones and sending the form as its page holds it, for a minute
// (QUENDRAL_SOAK_INSTRUCTORS_S): no row may be misfiled, lost, half-written or doubled.
async function instructorsCheck() {
  const count = Number(process.env.QUENDRAL_SOAK_INSTRUCTORS || 12);
  const seconds = Number(process.env.QUENDRAL_SOAK_INSTRUCTORS_S || 60);
  const tag = `${run}i`;
  const until = Date.now() + seconds * 1000;
  const { record, errors } = await runInstructors([{ name: 'q' }], count, tag, () => Date.now() > until);
  const rows = sql(`SELECT participant_first, instructor_first FROM quendral WHERE location = '${tag}'`);
  const t = judgeRows(record, rows);
  const ok = errors.length === 0 && t.acknowledged > 0 && !t.misfiledRows && !t.lost && !t.halfWritten && !t.doubled && !t.strays;
  report(
    `${count} instructors, each sending the form as its page holds it`,
    ok,
    `${t.briefings} briefings (${t.acknowledged} acknowledged), ${t.rows} rows: ${t.misfiledRows} misfiled, ` +
      `${t.lost} participants of acknowledged briefings lost, ${t.halfWritten} briefings half-written, ` +
      `${t.doubled} doubled, ${t.strays} rows of no briefing` +
      (errors.length ? `; errors: ${[...new Set(errors)].join('; ')}` : ''),
  );
}

async function main() {
  const wanted = process.argv.slice(2);
  const all = { load: loadCheck, restart: restartCheck, 'bad-input': badInputCheck, instructors: instructorsCheck, stall: stallCheck };
  // The attacks of a hostile device come last: they leave throttled addresses behind.
  for (const [name, attack] of Object.entries(attacks)) all[`attack-${name}`] = attack;
  const chosen = wanted.length ? wanted : Object.keys(all);
  const session = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS);
  for (const name of chosen) {
    if (!all[name]) throw new Error(`unknown check ${name}`);
    try {
      await all[name](session, report);
    } catch (e) {
      report(`${name}: ran to the end`, false, e.message);
    }
  }
  report('server still running after all checks', serverAlive() && (await stillServing()));
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(`soak: ${e.message}`);
  process.exit(1);
});
