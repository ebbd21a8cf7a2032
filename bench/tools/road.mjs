// The participant's road under load: the instructor issues codes through
// "/add-participant/", then every participant at once signs in, posts name and company,
// answers the three questions and reaches the results. Each participant has a
// connection of its own, as each phone does.
//
//   node bench/tools/road.mjs --participants 200 --rounds 3 [--pid N] [--store 1]
// with INSTRUCTOR_USER and INSTRUCTOR_PASS in the environment. Prints one JSON line:
// completed roads per second and p50/p99 per step. With --pid (the server's process), one
// line per round first on standard error: roads/s, sign-in p50/p99, the server's CPU ms
// per road and its resident memory, so a cost that grows with every participant the process
// has seen shows. With --store 1 the instructor stores each round's participants after
// their roads, as a briefing of its own (not counted in the roads' time).
import http from 'node:http';
import fs from 'node:fs';
import { request, formBody, signInInstructor, percentile, participantCookie } from './http.mjs';

export const steps = ['add-participant', 'sign-in', 'name', 'answer 1', 'answer 2', 'answer 3 + results'];

// Answers 1, 3 and 2 are the right ones, in question order.
export const rightAnswers = ['1', '3', '2'];

// The form's button sends an htmx request and gets the new participant's piece with its
// code; a whole load is sent on to the form instead.
export async function issueCode(session, agent) {
  const res = await request({
    method: 'POST',
    path: '/add-participant/',
    headers: { Cookie: session, 'HX-Request': 'true' },
    body: '',
    agent,
  });
  const text = res.body.toString();
  const m = text.match(/data-code="(\d+-[0-9a-f]{4})"/) || text.match(/\b(\d+-[0-9a-f]{4})\b/);
  if (res.status !== 200 || !m) throw new Error(`add-participant: status ${res.status}, no code in the page`);
  // The code's QR link, which signs a phone in without typing.
  const scan = text.match(/data-qr-path="(\/join\/[0-9a-f]{32})"/);
  return { code: m[1], ms: res.ms, scan: scan ? scan[1] : '' };
}

export async function issueCodes(session, count, concurrency = 16) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const codes = [];
  const times = [];
  let next = 0;
  const worker = async () => {
    while (next < count) {
      next++;
      const { code, ms } = await issueCode(session, agent);
      codes.push(code);
      times.push(ms);
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  agent.destroy();
  return { codes, times };
}

// Thrown by expect when the page says the participant is stored and the road allows it.
class StoredEarly extends Error {}

function expect(res, step, checks, storedEnds = false) {
  if (res.status !== 200) throw new Error(`${step}: status ${res.status}`);
  const text = res.body.toString();
  if (storedEnds && text.includes('view-stored')) throw new StoredEarly(step);
  for (const [needle, present] of checks) {
    if (text.includes(needle) !== present) {
      throw new Error(`${step}: page ${present ? 'lacks' : 'holds'} ${needle}`);
    }
  }
  return text;
}

// One participant's whole road. Returns the milliseconds of each step. With
// wrongRound the first round ends with a wrong answer, which must bring question 0
// and the results back, and the second round is answered right.
// With signedIn the sign-in has already happened elsewhere and cookie is the participant
// cookie it handed out; the quiz routes answer only requests carrying it. localAddress
// is the phone's own address (127.0.1.x), as each phone of a crowd has one. With
// storedEnds a page saying the participant is stored (a briefing stored it mid-quiz)
// ends the road early as it ends the phone's quiz; times.stored is then set.
export async function road(code, { wrongRound = false, names, signedIn = false, cookie = '', timeoutMs = 15000, localAddress, storedEnds = false } = {}) {
  const n = code.split('-')[0];
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress });
  const times = {};
  let phone = cookie;
  const post = async (step, path, fields) => {
    const headers = phone ? { Cookie: phone } : {};
    const res = await request({ method: 'POST', path, headers, body: formBody(fields), agent, timeoutMs });
    times[step] = (times[step] || 0) + res.ms;
    return res;
  };
  try {
    let res;
    if (!signedIn) {
      res = await post('sign-in', '/external-login/', [['login', code]]);
      expect(res, 'sign-in', [
        ['id="participant-form"', true],
        [`data-participant="${n}"`, true],
      ]);
      phone = participantCookie(res);
    }
    const [first, last, company] = names || [`Vorname${n}`, `Nachname${n}`, `Firma${n}`];
    res = await post('name', `/display-question-${n}-0/`, [
      [`participant-first-${n}`, first],
      [`participant-last-${n}`, last],
      [`participant-company-${n}`, company],
    ]);
    expect(res, 'name', [
      ['id="question"', true],
      ['data-index="0"', true],
    ], storedEnds);
    if (wrongRound) {
      await post('answer 1', `/display-question-${n}-1/`, [['answer', rightAnswers[0]]]);
      await post('answer 2', `/display-question-${n}-2/`, [['answer', rightAnswers[1]]]);
      res = await post('answer 3 + results', `/display-question-${n}-3/`, [['answer', '1']]);
      expect(res, 'wrong round', [
        ['id="question"', true],
        ['id="results"', true],
      ], storedEnds);
    }
    res = await post('answer 1', `/display-question-${n}-1/`, [['answer', rightAnswers[0]]]);
    expect(res, 'answer 1', [
      ['id="question"', true],
      ['data-index="1"', true],
    ], storedEnds);
    res = await post('answer 2', `/display-question-${n}-2/`, [['answer', rightAnswers[1]]]);
    expect(res, 'answer 2', [
      ['id="question"', true],
      ['data-index="2"', true],
    ], storedEnds);
    res = await post('answer 3 + results', `/display-question-${n}-3/`, [['answer', rightAnswers[2]]]);
    expect(res, 'results', [
      ['id="results"', true],
      ['id="question"', false],
    ], storedEnds);
    return times;
  } catch (e) {
    if (!(e instanceof StoredEarly)) throw e;
    times.stored = true;
    return times;
  } finally {
    agent.destroy();
  }
}

// The instructor stores the round's participants as one briefing, each under the names its
// phone typed; a store that is refused or fails stops the run.
export async function storeBriefing(session, codes, round) {
  const fields = [
    ['instructor-first', 'Road'],
    ['instructor-last', `Runde${round}`],
    ['date', '2026-12-21'],
    ['time', '10:00'],
    ['state', 'Bayern'],
    ['location', 'Halle 1'],
  ];
  for (const code of codes) {
    const n = code.split('-')[0];
    fields.push([`participant-first-${n}`, `Vorname${n}`], [`participant-last-${n}`, `Nachname${n}`], [`participant-company-${n}`, `Firma${n}`]);
  }
  const res = await request({ method: 'POST', path: '/submit-form/', headers: { Cookie: session }, body: formBody(fields), timeoutMs: 60000 });
  const text = res.body.toString();
  if (res.status !== 200 || text.includes('id="not-stored"') || text.includes('id="briefing-refused"')) {
    throw new Error(`submit-form: status ${res.status}, the briefing was not stored`);
  }
  return res.ms;
}

// The server's resident memory in KiB, from /proc.
export function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return m ? Number(m[1]) : 0;
}

// The server's user + system CPU time in ms, from /proc (clock ticks of 10 ms).
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

function parseArgs(argv) {
  const args = { participants: 200, rounds: 3 };
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = Number(argv[i + 1]);
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const session = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS);
  const perStep = Object.fromEntries(steps.map((s) => [s, []]));
  let completed = 0;
  let failed = 0;
  let roadSeconds = 0;
  const errors = new Map();
  for (let round = 0; round < args.rounds; round++) {
    const { codes, times } = await issueCodes(session, args.participants);
    perStep['add-participant'].push(...times);
    const cpuBefore = args.pid ? cpuMs(args.pid) : 0;
    const started = process.hrtime.bigint();
    const results = await Promise.allSettled(codes.map((c) => road(c)));
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    roadSeconds += seconds;
    const storeMs = args.store ? await storeBriefing(session, codes, round + 1) : undefined;
    if (args.pid) {
      const ok = results.filter((r) => r.status === 'fulfilled');
      const signIn = ok.map((r) => r.value['sign-in']);
      console.error(
        JSON.stringify({
          round: round + 1,
          roads_per_s: ok.length / seconds,
          sign_in_p50_ms: percentile(signIn, 50),
          sign_in_p99_ms: percentile(signIn, 99),
          cpu_ms_per_road: (cpuMs(args.pid) - cpuBefore) / Math.max(1, ok.length),
          failed: results.length - ok.length,
          store_ms: storeMs,
          rss_kib: rssKiB(args.pid),
        }),
      );
    }
    for (const r of results) {
      if (r.status === 'fulfilled') {
        completed++;
        for (const [step, ms] of Object.entries(r.value)) perStep[step].push(ms);
      } else {
        failed++;
        const msg = String(r.reason && r.reason.message);
        errors.set(msg, (errors.get(msg) || 0) + 1);
      }
    }
  }
  const out = {
    participants: args.participants,
    rounds: args.rounds,
    completed,
    failed,
    roads_per_s: completed / roadSeconds,
    steps: Object.fromEntries(
      steps.map((s) => [s, { p50_ms: percentile(perStep[s], 50), p99_ms: percentile(perStep[s], 99) }]),
    ),
    errors: Object.fromEntries(errors),
  };
  console.log(JSON.stringify(out));
  process.exit(failed === 0 ? 0 : 1);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch((e) => {
    console.error(`road: ${e.message}`);
    process.exit(1);
  });
}
