// The attacks a hostile device on the network can make, each with its figure, and
// whether legitimate users stay served meanwhile: idle and slow connections, guessing
// codes and the instructor's password, cross-site writes, a body of millions of empty
// fields, and a flood of long paths while participants sign in. Every attack comes from
// addresses of its own (127.0.0.2 …), the legitimate users from others, as on a network.
//
//   node bench/tools/attacks.mjs [idle] [slow] [guess] [cross-site] [memory] [paths]
//                                [extensions] [trickle] [idle-100k] [guess-networks]
// Environment: INSTRUCTOR_USER, INSTRUCTOR_PASS, QUENDRAL_SERVER_PID. Prints one line per
// figure, "PASS|FAIL attack: …"; exits 1 when a check failed.
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import { host, port, request, formBody, signInInstructor, sleep, participantCookie } from './http.mjs';
import { issueCode } from './road.mjs';

const serverPid = Number(process.env.QUENDRAL_SERVER_PID || 0);
let failures = 0;

// Replaced by the caller's own (scripts/soak counts every check's outcome).
let report = (name, ok, detail = '') => {
  if (!ok) failures++;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
};

function status(field) {
  if (!serverPid) return NaN;
  const m = fs.readFileSync(`/proc/${serverPid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : NaN;
}
const rssMiB = () => status('VmRSS') / 1024;
const peakMiB = () => status('VmHWM') / 1024;
// Starts a new peak: the kernel's high-water mark of resident memory is reset.
function resetPeak() {
  if (serverPid) fs.writeFileSync(`/proc/${serverPid}/clear_refs`, '5');
}

// A legitimate request from its own address: how long the landing page takes.
async function probe(from, timeoutMs = 5000) {
  try {
    const agent = new http.Agent({ keepAlive: false, localAddress: from });
    const res = await request({ path: '/', agent, timeoutMs });
    return res.status === 200 ? res.ms : Infinity;
  } catch {
    return Infinity;
  }
}

async function probes(from, n = 5) {
  const times = [];
  for (let i = 0; i < n; i++) times.push(await probe(from));
  const served = times.filter((t) => t < 1000).length;
  return { served, n, worst: Math.max(...times) };
}

// Opens count connections from one address; each gets what onConnect writes. Resolves
// once all are connected or refused, with the sockets and how many got a 503.
function openMany(count, from, onConnect = () => {}) {
  return new Promise((resolve) => {
    const sockets = [];
    let settled = 0;
    let refused = 0;
    let failed = 0;
    const done = () => {
      if (++settled === count) resolve({ sockets, refused: () => refused, failed });
    };
    for (let i = 0; i < count; i++) {
      const s = net.connect({ host, port, localAddress: from });
      s.setNoDelay(true);
      s.state = { closed: false, data: '' };
      s.on('data', (c) => {
        s.state.data += c.toString('latin1');
        if (s.state.data.startsWith('HTTP/1.1 503')) refused++;
      });
      s.on('close', () => (s.state.closed = true));
      s.on('error', () => {});
      s.once('connect', () => {
        onConnect(s);
        done();
      });
      s.once('error', () => {
        failed++;
        done();
      });
      sockets.push(s);
    }
  });
}

function closeAll(sockets) {
  for (const s of sockets) s.destroy();
}

// 2,000 idle connections from one address, the issue's 1,014 and more.
async function idleAttack(session, reporter = report) {
  report = reporter;
  const rssBefore = rssMiB();
  const { sockets, refused } = await openMany(2000, '127.0.0.2');
  await sleep(500);
  const open = sockets.filter((s) => !s.state.closed).length;
  const p = await probes('127.0.0.1');
  report(
    'attack idle: 2,000 idle connections from one address; others served within a second',
    p.served === p.n,
    `${open} held open, ${refused()} answered 503; probes from another address ${p.served}/${p.n} served, worst ${p.worst === Infinity ? 'timed out' : p.worst.toFixed(1) + ' ms'}; RSS ${rssBefore.toFixed(0)} -> ${rssMiB().toFixed(0)} MiB`,
  );
  closeAll(sockets);
  await sleep(500);
}

// Slow headers: a byte every 5 s on each connection, from two addresses, up to their
// caps and beyond; the header deadline (30 s from its first byte) ends them all.
async function slowAttack(session, reporter = report) {
  report = reporter;
  const rssBefore = rssMiB();
  const header = 'GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ';
  const all = [];
  for (const from of ['127.0.0.3', '127.0.0.4']) {
    const { sockets } = await openMany(300, from, (s) => s.write(header[0]));
    all.push(...sockets);
  }
  let at = 1;
  const drip = setInterval(() => {
    for (const s of all) if (!s.state.closed) s.write(at < header.length ? header[at] : 'x');
    at++;
  }, 5000);
  await sleep(1000);
  const heldAtStart = all.filter((s) => !s.state.closed).length;
  const rssHeld = rssMiB();
  const p = await probes('127.0.0.1');
  await sleep(34_000);
  clearInterval(drip);
  const heldAfter = all.filter((s) => !s.state.closed).length;
  const timedOut = all.filter((s) => s.state.data.startsWith('HTTP/1.1 408')).length;
  report(
    'attack slow headers: 600 connections, a byte every 5 s; ended at the header deadline',
    heldAfter === 0 && p.served === p.n,
    `${heldAtStart} held at first (RSS ${rssBefore.toFixed(0)} -> ${rssHeld.toFixed(0)} MiB), ${heldAfter} still open after 35 s, ${timedOut} answered 408; probes ${p.served}/${p.n} served, worst ${p.worst === Infinity ? 'timed out' : p.worst.toFixed(1) + ' ms'}`,
  );
  closeAll(all);
}

// Wrong sign-ins as fast as 16 connections go, for 5 s each: codes, then the password.
async function guessAttack(session, reporter = report) {
  report = reporter;
  const { code } = await issueCode(session);
  const number = code.split('-')[0];
  const hammer = async (path, fields, seconds) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 16, localAddress: '127.0.0.5' });
    let tries = 0;
    let throttled = 0;
    let found = false;
    const until = Date.now() + seconds * 1000;
    let guess = 0;
    const worker = async () => {
      while (Date.now() < until) {
        const g = (guess++ * 40503) % 65536;
        const res = await request({ method: 'POST', path, body: formBody(fields(g)), agent });
        tries++;
        const text = res.body.toString();
        // Not checked: the client's tries are spent, or the briefing's wrong-code budget.
        if (text.includes('Zu viele Versuche') || text.includes('data-held')) throttled++;
        if (text.includes('id="participant-form"') || res.headers['set-cookie']) found = true;
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
    agent.destroy();
    return { tries, checked: tries - throttled, perSecond: tries / seconds, found };
  };
  // Over a minute, so the rate that holds after the first burst shows.
  const seconds = Number(process.env.QUENDRAL_GUESS_SECONDS || 65);
  const codes = await hammer('/external-login/', (g) => [['login', `${number}-${g.toString(16).padStart(4, '0')}`]], seconds);
  // The real participant, on a phone of its own, still gets in.
  const own = await request({ method: 'POST', path: '/external-login/', body: formBody([['login', code]]), agent: new http.Agent({ localAddress: '127.0.0.6' }) });
  const admitted = own.body.toString().includes('id="participant-form"');
  // Checked tries a minute, and the mean time to find one pending code of a known
  // number (half of its 65,536 suffixes) at that rate.
  const perMinute = (codes.checked / seconds) * 60;
  const meanSeconds = (32768 / perMinute) * 60;
  const mean = meanSeconds >= 86400 ? `${(meanSeconds / 86400).toFixed(1)} days` : `${meanSeconds.toFixed(1)} s`;
  report(
    `attack guess codes: 16 connections of wrong codes for ${seconds} s; a pending code takes days`,
    meanSeconds >= 86400 && admitted && !codes.found,
    `${codes.tries} tries (${codes.perSecond.toFixed(0)}/s), ${codes.checked} checked (${perMinute.toFixed(1)} a minute), the rest refused unchecked; mean time to one code ${mean}; the participant's own code from another address ${admitted ? 'admitted' : 'REFUSED (guessed)'}`,
  );
  const passwords = await hammer('/internal-login/', (g) => [['username', process.env.INSTRUCTOR_USER], ['password', `guess${g}`]], 5);
  const ok = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS).then(() => true, () => false);
  report(
    'attack guess password: 16 connections of wrong passwords for 5 s',
    passwords.checked <= 10 && ok,
    `${passwords.tries} tries (${passwords.perSecond.toFixed(0)}/s), ${passwords.checked} checked; the instructor from another address ${ok ? 'signs in' : 'is REFUSED'}`,
  );
}

// Writes with the instructor's cookie from pages of another origin.
async function crossSiteAttack(session, reporter = report) {
  report = reporter;
  const counter = async () => {
    const res = await request({ path: '/new-briefing/', headers: { Cookie: session } });
    return Number((res.body.toString().match(/data-counter="(\d+)"/) || [])[1]);
  };
  const before = await counter();
  const forged = [
    ['POST', '/add-participant/', { 'Sec-Fetch-Site': 'same-site', Origin: `http://${host}:9999` }],
    ['GET', '/add-participant/', { 'Sec-Fetch-Site': 'cross-site' }],
    ['POST', '/add-participant/', { Origin: 'http://evil.example' }],
  ];
  for (const [method, path, headers] of forged) {
    await request({ method, path, headers: { Cookie: session, ...headers }, body: method === 'POST' ? '' : undefined });
  }
  const after = await counter();
  report(
    'attack cross-site: issuing codes with the cookie from another origin',
    after === before,
    `${forged.length} forged requests, ${after - before} codes issued`,
  );
}

// A 10 MiB body of "=&" (5.2 million empty fields), once, then eight at once.
async function memoryAttack(session, reporter = report) {
  report = reporter;
  const body = '=&'.repeat(5 * 1024 * 1024);
  const send = () => request({ method: 'POST', path: '/external-login/', body, timeoutMs: 60000 }).catch(() => null);
  resetPeak();
  const base = rssMiB();
  await send();
  const one = peakMiB();
  resetPeak();
  await Promise.all(Array.from({ length: 8 }, send));
  const eight = peakMiB();
  report(
    'attack memory: 10 MiB of "=&" to the sign-in, once and eight at once',
    one < 50 + base && eight < 200,
    `RSS before ${base.toFixed(0)} MiB, peak ${one.toFixed(0)} MiB for one, ${eight.toFixed(0)} MiB for eight`,
  );
}

// 16 keep-alive connections sending 512 KiB paths of many segments ("/a/a/…", every
// prefix a lookup) while participants sign in, each of which registers quiz routes.
async function pathAttack(session, reporter = report) {
  report = reporter;
  let running = true;
  const path = '/a'.repeat(256 * 1024) + '/';
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16, localAddress: '127.0.0.7' });
  let sent = 0;
  const flood = async () => {
    while (running) {
      await request({ path, agent, timeoutMs: 60000 }).catch(() => null);
      sent++;
    }
  };
  const floods = Array.from({ length: 16 }, flood);
  await sleep(500);
  const times = [];
  for (let i = 0; i < 5; i++) {
    const { code } = await issueCode(session);
    const started = Date.now();
    const res = await request({ method: 'POST', path: '/external-login/', body: formBody([['login', code]]), agent: new http.Agent({ localAddress: '127.0.1.' + (i + 1) }), timeoutMs: 60000 });
    if (res.body.toString().includes('id="participant-form"')) times.push(Date.now() - started);
  }
  running = false;
  await Promise.all(floods);
  agent.destroy();
  const worst = Math.max(...times);
  report(
    'attack long paths: 16 connections of 512 KiB paths while 5 participants sign in',
    times.length === 5 && worst < 1000,
    `${times.length}/5 signed in, worst ${worst} ms; ${sent} long paths sent`,
  );
}

// Legitimate requests one after another from one address: how many were served and the
// 99th percentile of their times.
async function p99(from, n) {
  const times = [];
  for (let i = 0; i < n; i++) times.push(await probe(from));
  const served = times.filter((t) => t !== Infinity).length;
  times.sort((a, b) => a - b);
  return { served, n, p99: times[Math.min(n - 1, Math.floor(n * 0.99))] };
}
const ms = (t) => (t === Infinity ? 'timed out' : t.toFixed(1) + ' ms');

// Chunked bodies whose chunk extension (or trailer) never ends: 256 connections from each
// of 4 addresses, each sending as fast as the server takes it. Each is cut at the
// 16 KiB its chunk line may take; memory stays near idle.
async function extensionsAttack(session, reporter = report) {
  report = reporter;
  await sleep(300);
  const base = rssMiB();
  resetPeak();
  const head =
    'POST /external-login/ HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n';
  const block = Buffer.alloc(64 * 1024, 'e');
  const all = [];
  for (const [i, from] of ['127.0.3.1', '127.0.3.2', '127.0.3.3', '127.0.3.4'].entries()) {
    const { sockets } = await openMany(256, from, (s) => {
      s.write(head + (i % 2 ? '3\r\na=1\r\n0\r\nX-Trailer: ' : '3;x='));
      const pump = () => {
        while (!s.state.closed && s.write(block));
      };
      s.on('drain', pump);
      pump();
    });
    all.push(...sockets);
  }
  const p = await probes('127.0.0.1');
  await sleep(3000);
  const rejected = all.filter((s) => s.state.data.startsWith('HTTP/1.1 400')).length;
  const peak = peakMiB();
  closeAll(all);
  report(
    'attack extensions: 1,024 connections of endless chunk extensions and trailers; RSS within 50 MB of idle',
    peak - base < 50 && p.served === p.n,
    `RSS ${base.toFixed(0)} MiB idle, peak ${peak.toFixed(0)} MiB; ${rejected} answered 400; probes ${p.served}/${p.n} served, worst ${ms(p.worst)}`,
  );
  await sleep(500);
}

// 50 addresses × 256 connections, each sending a whole header and then its body a byte
// every 5 s, for 30 s, while a legitimate user asks for a page every 200 ms. The minimum
// rate cuts the bodies; at the total cap the oldest unserved connections give way.
async function trickleAttack(session, reporter = report) {
  report = reporter;
  const head =
    'POST /external-login/ HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nl';
  const all = [];
  let running = true;
  const opened = [];
  const refill = async (from) => {
    // Each address keeps its 256 open: a connection cut is opened again.
    while (running) {
      const live = all.filter((s) => s.from === from && !s.state.closed).length;
      if (live < 256) {
        const { sockets } = await openMany(256 - live, from, (s) => s.write(head));
        for (const s of sockets) s.from = from;
        all.push(...sockets);
        opened.push(sockets.length);
      }
      await sleep(1000);
    }
  };
  const froms = Array.from({ length: 50 }, (_, i) => `127.0.4.${i + 1}`);
  const refills = froms.map(refill);
  const drip = setInterval(() => {
    for (const s of all) if (!s.state.closed) s.write('l');
  }, 5000);
  await sleep(3000);
  const rssHeld = rssMiB();
  const threads = status('Threads');
  let served = 0;
  let asked = 0;
  let worst = 0;
  const until = Date.now() + 30_000;
  while (Date.now() < until) {
    asked++;
    const t = await probe('127.0.0.1', 5000);
    if (t !== Infinity) served++;
    worst = Math.max(worst, t);
    await sleep(200);
  }
  running = false;
  clearInterval(drip);
  await Promise.all(refills);
  const held = all.filter((s) => !s.state.closed).length;
  closeAll(all);
  report(
    'attack trickle: 50 addresses × 256 connections trickling bodies; no legitimate request refused',
    served === asked,
    `${opened.reduce((a, b) => a + b, 0)} connections opened, ${held} open at the end; server RSS ${rssHeld.toFixed(0)} MiB, ${threads} threads; legitimate ${served}/${asked} served, worst ${ms(worst)}`,
  );
  await sleep(1000);
}

// 100,000 idle connections (each answered once, then silent) from 400 addresses, while a
// legitimate user asks for a page 500 times. Needs a file limit above 100,000 for the
// server and this client; ATTACK_IDLE_CONNECTIONS sets fewer where the hard limit is lower.
async function idle100kAttack(session, reporter = report) {
  report = reporter;
  const count = Number(process.env.ATTACK_IDLE_CONNECTIONS || 100_000);
  const base = rssMiB();
  const all = [];
  for (let a = 0; a < Math.ceil(count / 250); a++) {
    const from = `127.0.${10 + Math.floor(a / 250)}.${1 + (a % 250)}`;
    const { sockets } = await openMany(250, from, (s) => s.write('GET /static/app.css HTTP/1.1\r\nHost: a\r\n\r\n'));
    all.push(...sockets);
  }
  await sleep(2000);
  const open = all.filter((s) => !s.state.closed).length;
  const rss = rssMiB();
  const threads = status('Threads');
  const p = await p99('127.0.0.1', 500);
  closeAll(all);
  report(
    `attack idle 100k: ${count} idle connections, under 300 MB RSS for 100,000, legitimate p99 under 50 ms`,
    open >= count && (rss - base) * (100_000 / count) + base < 300 && p.served === p.n && p.p99 < 50,
    `${open} held open; RSS ${base.toFixed(0)} -> ${rss.toFixed(0)} MiB, ${threads} threads; legitimate ${p.served}/${p.n} served, p99 ${ms(p.p99)}`,
  );
  await sleep(2000);
}

// Guessing a pending code from many networks at once, through the trusted proxy (the
// server started with QUENDRAL_TRUSTED_PROXY=127.0.0.1): ten tries from each of 2,314
// forwarded /64s of one /48, spread over its /56s, and then from one address of each of
// 2,314 /64s of other /48s; a phone of yet another network signs in meanwhile.
async function guessNetworksAttack(session, reporter = report) {
  report = reporter;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16, localAddress: '127.0.0.1' });
  const run = async (number, forwardedFor, count) => {
    let tries = 0;
    let refused = 0;
    let next = 0;
    const started = Date.now();
    const worker = async () => {
      for (let i = next++; i < count; i = next++) {
        const g = (i * 40503) % 65536;
        const res = await request({
          method: 'POST', path: '/external-login/', agent,
          headers: { 'X-Forwarded-For': forwardedFor(i) },
          body: formBody([['login', `${number}-${g.toString(16).padStart(4, '0')}`]]),
        });
        tries++;
        // Not checked: the network's bucket is empty, or the briefing's wrong-code budget.
        const text = res.body.toString();
        if (text.includes('Zu viele Versuche') || text.includes('data-held')) refused++;
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
    return { tries, checked: tries - refused, seconds: (Date.now() - started) / 1000 };
  };
  const hex = (n) => n.toString(16);
  const days = (checked, seconds, burst, sustained) => {
    const perMinute = Math.max((checked - burst) / Math.max(seconds / 60, 1), sustained);
    return 32768 / perMinute / 1440;
  };
  const other = async (code, scan) => {
    const typed = await request({
      method: 'POST', path: '/external-login/', agent, headers: { 'X-Forwarded-For': '2001:db8:99:1::5' },
      body: formBody([['login', code]]),
    });
    const scanned = await request({ path: scan, agent, headers: { 'X-Forwarded-For': '2001:db8:99:1::6' } });
    return {
      typed: typed.body.toString().includes('id="participant-form"') ? 'typed code admitted'
        : typed.body.toString().includes('data-held') ? 'typed code held for the minute' : 'typed code REFUSED',
      scanned: scanned.status === 303 && participantCookie(scanned) !== '',
    };
  };

  // 2,314 /64s × 10 tries: the /64 of try i is i/10, spread over the /48's 256 /56s.
  const first = await issueCode(session);
  const one48 = await run(first.code.split('-')[0], (i) => { const n = Math.floor(i / 10); return `2001:db8:77:${hex((n % 256) << 8 | Math.floor(n / 256))}::1`; }, 23_140);
  const after48 = await other(first.code, first.scan);
  report(
    'attack guess networks: 10 tries from each of 2,314 forwarded /64s of one /48; one pending code takes more than a day',
    one48.checked <= 45 && after48.scanned,
    `${one48.tries} tries in ${one48.seconds.toFixed(1)} s, ${one48.checked} checked, the rest refused unchecked (at the briefing's 15 a minute one pending code takes ${days(one48.checked, one48.seconds, 15, 15).toFixed(1)} days on average); a phone of another network: ${after48.typed}, its QR link ${after48.scanned ? 'admitted' : 'REFUSED'}`,
  );

  // 2,000 /48s × 10 tries: no network's bucket is spent, only the briefing's budget holds.
  // A briefing of another session, whose budget the first run did not touch.
  const second = await issueCode(await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS));
  const many48 = await run(second.code.split('-')[0], (i) => `2001:db8:${hex(0x1000 + Math.floor(i / 10))}:1::1`, 20_000);
  const afterMany = await other(second.code, second.scan);
  agent.destroy();
  report(
    'attack guess networks: 10 tries from each of 2,000 forwarded /48s; one pending code takes more than a day',
    many48.checked <= 45 && afterMany.scanned,
    `${many48.tries} tries in ${many48.seconds.toFixed(1)} s, ${many48.checked} checked, the rest refused unchecked (at the briefing's 15 a minute one pending code takes ${days(many48.checked, many48.seconds, 15, 15).toFixed(1)} days on average); a phone of another network: ${afterMany.typed}, its QR link ${afterMany.scanned ? 'admitted' : 'REFUSED'}`,
  );
}

export const attacks = { idle: idleAttack, slow: slowAttack, guess: guessAttack, 'cross-site': crossSiteAttack, memory: memoryAttack, paths: pathAttack, extensions: extensionsAttack, trickle: trickleAttack };
// Too heavy for every soak: run on its own with a raised file limit.
export const heavyAttacks = { 'idle-100k': idle100kAttack, 'guess-networks': guessNetworksAttack };

if (import.meta.url === `file://${process.argv[1]}`) {
  const wanted = process.argv.slice(2);
  const every = { ...attacks, ...heavyAttacks };
  const chosen = wanted.length ? wanted : Object.keys(attacks);
  const session = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS);
  for (const name of chosen) {
    try {
      await every[name](session);
    } catch (e) {
      report(`attack ${name}: ran to the end`, false, e.message);
    }
  }
  process.exit(failures === 0 ? 0 : 1);
}
