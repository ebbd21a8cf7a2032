// Several instructors at once, each sending the form as its page holds it: every
// instructor signs in on its own (one account, as two foremen on two laptops), opens
// "/new-briefing/", issues three codes, lets three phones sign in, type their names and
// pass the quiz, reads its page again and sends every field that page holds, resending
// while the page says the briefing was not stored. Each phone types a name that carries
// its instructor's tag, so every row can be traced back to the briefing it belongs to.
//
// Used by scripts/soak (one Quendral, "instructors") and bench/tools/durability.mjs (two
// instances on the cluster). runInstructors() returns what each briefing was told;
// judgeRows() compares that with the rows.
import http from 'node:http';
import { request, formBody, signInInstructor, sleep, participantCookie, awaitStore } from './http.mjs';
import { rightAnswers } from './road.mjs';

const htmx = { 'HX-Request': 'true' };

// The value attributes of the page's inputs, by name, as the browser would send them.
function pageFields(html) {
  const out = [];
  for (const m of html.matchAll(/<input\b[^>]*>/g)) {
    const tag = m[0];
    const name = tag.match(/\bname="([^"]*)"/);
    if (!name || /\bdisabled\b/.test(tag)) continue;
    const value = tag.match(/\bvalue="([^"]*)"/);
    const decoded = (value ? value[1] : '')
      .replace(/&#34;/g, '"')
      .replace(/&#39;/g, "'")
      .replace(/&#43;/g, '+')
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&amp;/g, '&');
    out.push([name[1], decoded]);
  }
  return out;
}

async function phone(target, code, names) {
  const n = code.split('-')[0];
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let cookie = '';
  const post = async (path, fields) => {
    const res = await request({
      ...target,
      method: 'POST',
      path,
      headers: cookie ? { Cookie: cookie } : {},
      body: formBody(fields),
      agent,
    });
    if (res.status !== 200) throw new Error(`phone ${path}: status ${res.status}`);
    return res;
  };
  try {
    // All phones come from this one address: more than ten sign-ins at once meet the
    // guessing throttle, whose tokens a right code gives back; such a phone tries again.
    for (let tries = 0; !cookie; tries++) {
      const res = await post('/external-login/', [['login', code]]);
      cookie = participantCookie(res);
      if (cookie) break;
      if (!res.body.toString().includes('data-throttled') || tries >= 100) {
        throw new Error(`phone ${code}: not signed in`);
      }
      await sleep(100);
    }
    await post(`/display-question-${n}-0/`, [
      [`participant-first-${n}`, names[0]],
      [`participant-last-${n}`, names[1]],
      [`participant-company-${n}`, names[2]],
    ]);
    for (let k = 0; k < rightAnswers.length; k++) {
      await post(`/display-question-${n}-${k + 1}/`, [['answer', rightAnswers[k]]]);
    }
  } finally {
    agent.destroy();
  }
}

// What the answer to a submission says.
function outcomeOf(res) {
  const text = res.body.toString();
  if (res.status !== 200) return `status ${res.status}`;
  if (text.includes('id="not-stored"')) return 'not-stored';
  if (text.includes('id="briefing-refused"')) return 'refused';
  if (text.includes('id="nothing-stored"')) return /sind bereits gespeichert/.test(text) ? 'stored earlier' : 'nothing-stored';
  if (text.includes('id="table"')) return 'stored';
  return 'unknown page';
}

// One instructor's briefings, one after another until stop says so.
async function instructor(target, tag, run, stop, record) {
  const session = await signInInstructor(process.env.INSTRUCTOR_USER, process.env.INSTRUCTOR_PASS, target);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const get = (path) => request({ ...target, path, headers: { Cookie: session, ...htmx }, agent, timeoutMs: 60000 });
  const post = (path, fields, timeoutMs = 60000) =>
    request({ ...target, method: 'POST', path, headers: { Cookie: session, ...htmx }, body: formBody(fields), agent, timeoutMs });
  try {
    for (let k = 0; !stop(); k++) {
      const btag = `${tag}-${k}`;
      const entry = { tag: btag, names: [], answers: [], acknowledged: false };
      record.push(entry);
      const page = (await get('/new-briefing/')).body.toString();
      const briefing = (page.match(/name="briefing" value="([^"]*)"/) || [])[1] || '';
      const codes = [];
      for (let i = 0; i < 3; i++) {
        const res = await post('/add-participant/', briefing ? [['briefing', briefing]] : []);
        const m = res.body.toString().match(/data-code="(\d+-[0-9a-f]{4})"/);
        if (!m) throw new Error(`${btag}: no code (status ${res.status})`);
        codes.push(m[1]);
      }
      entry.names = codes.map((_, i) => `${btag}-p${i}`);
      await Promise.all(codes.map((c, i) => phone(target, c, [entry.names[i], 'Teilnehmer', 'Muster GmbH'])));
      // The page as it stands now, with what the phones typed, sent as it holds it.
      const held = pageFields((await get('/new-briefing/')).body.toString());
      const mine = new Map([
        ['instructor-first', btag],
        ['instructor-last', 'Instructors'],
        ['date', '2026-12-20'],
        ['time', '10:00'],
        ['state', 'Bayern'],
        ['location', run],
      ]);
      const fields = held.filter(([name]) => name !== 'participant').map(([name, value]) => [name, mine.get(name) ?? value]);
      for (let attempt = 0; attempt < 60; attempt++) {
        let outcome;
        try {
          const res = await post('/submit-form/', fields, 120000);
          outcome = outcomeOf(res);
          // Still being stored: the page learns the outcome by its ticket.
          const later = await awaitStore(res.body.toString(), { session, target, agent });
          if (later) outcome = later === 'stored' ? 'stored' : later === 'not-stored' ? 'not-stored' : `error: told ${later}`;
        } catch (e) {
          outcome = `error: ${e.message}`;
        }
        entry.answers.push(outcome);
        if (outcome === 'stored' || outcome === 'stored earlier') {
          entry.acknowledged = true;
          break;
        }
        if (outcome !== 'not-stored' && !outcome.startsWith('error')) break;
        await sleep(500);
      }
    }
  } finally {
    agent.destroy();
  }
}

// Runs count instructors on each target ({ host, port, name }) until stop() is true.
export async function runInstructors(targets, count, run, stop) {
  const record = [];
  const all = [];
  for (const target of targets) {
    for (let i = 0; i < count; i++) {
      all.push(instructor(target, `${run}-${target.name}${i}`, run, stop, record));
    }
  }
  const settled = await Promise.allSettled(all);
  const errors = settled.filter((s) => s.status === 'rejected').map((s) => String(s.reason && s.reason.message));
  return { record, errors };
}

// rows: [participant_first, instructor_first] of the run. Misfiled: a row whose
// instructor is not the one whose phone typed the name; lost: a participant of an
// acknowledged briefing in no row; half-written: an acknowledged briefing with some but
// not all of its participants stored under it; doubled: a participant in more than one row.
export function judgeRows(record, rows) {
  const byName = new Map();
  for (const [participant, instructor] of rows) {
    if (!byName.has(participant)) byName.set(participant, []);
    byName.get(participant).push(instructor);
  }
  const t = { briefings: record.length, acknowledged: 0, rows: rows.length, misfiledRows: 0, lost: 0, halfWritten: 0, doubled: 0, strays: 0 };
  for (const entry of record) {
    if (entry.acknowledged) t.acknowledged++;
    let own = 0;
    for (const name of entry.names) {
      const at = byName.get(name) || [];
      byName.delete(name);
      if (at.includes(entry.tag)) own++;
      if (at.length > 1) t.doubled++;
      t.misfiledRows += at.filter((i) => i !== entry.tag).length;
      if (entry.acknowledged && at.length === 0) t.lost++;
    }
    if (entry.acknowledged && own > 0 && own < entry.names.length) t.halfWritten++;
  }
  for (const v of byName.values()) t.strays += v.length;
  return t;
}
