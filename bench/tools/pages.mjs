// One scripted briefing through a running Quendral, every answer hashed: the instructor signs
// in, keeps fields, issues codes, follows the roster, withdraws one, opens a room link; phones
// sign in, choose a language, answer a wrong round and a right one, join by the room link; the
// briefing is stored and the record read (table, search, older rows, sheet, export, seal, who
// is due). Two builds that print the same lines answer every page of it with the same bytes.
//
//   node bench/tools/pages.mjs        with INSTRUCTOR_USER and INSTRUCTOR_PASS set
//
// Prints one line an answer, "sha256  step", then "sha256  all" over every line before it.
// What differs from run to run by design is masked before hashing, each distinct value by
// the order it first appears (so two answers naming the same code still agree): login codes,
// random hex (briefing ids, tokens, cookies, seals), dates and clock times. The Date header
// is left out.
import crypto from 'node:crypto';
import { request, formBody, signInInstructor, participantCookie } from './http.mjs';

const user = process.env.INSTRUCTOR_USER;
const pass = process.env.INSTRUCTOR_PASS;
if (!user || !pass) {
  console.error('pages: INSTRUCTOR_USER and INSTRUCTOR_PASS must be set');
  process.exit(2);
}

const seen = new Map();
function placeholder(kind, value) {
  const key = kind + ':' + value;
  if (!seen.has(key)) seen.set(key, `<${kind}${[...seen.keys()].filter((k) => k.startsWith(kind + ':')).length + 1}>`);
  return seen.get(key);
}

export function mask(text) {
  return text
    .replace(/\b[0-9a-f]{16,}\b/g, (m) => placeholder('hex', m))
    .replace(/\b(\d+)-([0-9a-f]{4})\b/g, (m, n) => n + '-' + placeholder('code', m))
    .replace(/\b\d{4}-\d{2}-\d{2}\b/g, '<date>')
    .replace(/\b\d{1,2}\.\d{1,2}\.\d{4}\b/g, '<date>')
    .replace(/\b\d{2}:\d{2}(:\d{2})?\b/g, '<time>');
}

const lines = [];
const keptHeaders = ['content-type', 'location', 'cache-control', 'set-cookie', 'content-disposition', 'hx-trigger', 'vary', 'x-content-type-options', 'content-security-policy', 'referrer-policy', 'x-frame-options'];

function record(step, res) {
  let text = `${res.status}\n`;
  for (const h of keptHeaders) {
    const v = res.headers[h];
    if (v !== undefined) text += `${h}: ${[].concat(v).join('\n')}\n`;
  }
  text += '\n' + res.body.toString('latin1');
  const hash = crypto.createHash('sha256').update(mask(text), 'latin1').digest('hex');
  lines.push(`${hash}  ${step}`);
  if (process.env.PAGES_DUMP) {
    // For finding what differs: each masked answer in a file of its own.
    import('node:fs').then((fs) => fs.writeFileSync(`${process.env.PAGES_DUMP}/${String(lines.length).padStart(3, '0')}`, `${step}\n${mask(text)}`));
  }
  return res;
}

let session = '';
const sameSite = { 'Sec-Fetch-Site': 'same-origin' };
const htmx = { 'HX-Request': 'true' };

async function step(name, { method = 'GET', path, fields, headers = {}, cookie = session }) {
  const h = { ...headers };
  if (cookie) h.Cookie = cookie;
  const res = await request({ method, path, headers: h, body: fields ? formBody(fields) : undefined });
  return record(name, res);
}
const instructorWrite = (name, path, fields, extra = {}) =>
  step(name, { method: 'POST', path, fields, headers: { ...sameSite, ...htmx, ...extra } });

function codeIn(res) {
  const m = res.body.toString().match(/\b(\d+)-[0-9a-f]{4}\b/);
  if (!m) throw new Error(`no code in the answer (status ${res.status})`);
  return m[0];
}

// A phone's whole quiz: sign-in, names, optionally a wrong round, then a right one.
async function phone(label, code, names, { wrongRound = false, language } = {}) {
  const n = code.split('-')[0];
  let cookie = '';
  if (language) {
    const chosen = await step(`${label} language ${language}`, { method: 'POST', path: '/language/', fields: [['lang', language]], cookie: '' });
    cookie = [].concat(chosen.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
    await step(`${label} landing in ${language}`, { path: '/', cookie });
  }
  const signed = await step(`${label} sign-in`, { method: 'POST', path: '/external-login/', fields: [['login', code]], cookie });
  cookie = [cookie, participantCookie(signed)].filter(Boolean).join('; ');
  const post = (name, k, fields) => step(`${label} ${name}`, { method: 'POST', path: `/display-question-${n}-${k}/`, fields, cookie });
  await post('names', 0, [[`participant-first-${n}`, names[0]], [`participant-last-${n}`, names[1]], [`participant-company-${n}`, names[2]]]);
  const answers = ['1', '3', '2'];
  if (wrongRound) {
    await post('wrong 1', 1, [['answer', answers[0]]]);
    await post('wrong 2', 2, [['answer', answers[1]]]);
    await post('wrong 3', 3, [['answer', '1']]);
  }
  await post('answer 1', 1, [['answer', answers[0]]]);
  await post('answer 2', 2, [['answer', answers[1]]]);
  await post('answer 3', 3, [['answer', answers[2]]]);
  await step(`${label} phone-stored`, { path: '/phone-stored/', cookie });
  return cookie;
}

async function main() {
  await step('landing', { path: '/', cookie: '' });
  await step('unknown path', { path: '/nowhere/', cookie: '' });
  await step('static css', { path: '/static/app.css', cookie: '' });
  await step('static js', { path: '/static/app.js', cookie: '' });
  await step('language page', { path: '/language/', cookie: '' });
  await step('login page', { path: '/internal-login/', cookie: '' });
  await step('wrong password', { method: 'POST', path: '/internal-login/', fields: [['username', user], ['password', pass + 'x']], cookie: '' });
  await step('new-briefing unsigned', { path: '/new-briefing/', cookie: '' });
  session = await signInInstructor(user, pass);
  await step('table empty', { path: '/internal-login/' });
  const form = await step('form empty', { path: '/new-briefing/' });
  const id = (form.body.toString().match(/name="briefing" value="([^"]*)"/) || [])[1];
  if (!id) throw new Error('no briefing id on the form');
  const b = ['briefing', id];
  await instructorWrite('keep-fields instructor', '/keep-fields/', [b, ['instructor-first', 'Anna'], ['instructor-last', 'Berger'], ['state', 'Bayern'], ['location', 'Halle 3']]);
  const codes = [];
  for (let i = 0; i < 4; i++) codes.push(codeIn(await instructorWrite(`add-participant ${i + 1}`, '/add-participant/', [b, ['catalogue', '']])));
  await step('form with codes', { path: '/new-briefing/' });
  await step('roster issued', { path: `/briefing-roster/?briefing=${id}` });
  await phone('phone 1', codes[0], ['Jan', 'Kowalski', 'Bau GmbH'], { language: 'pl' });
  await phone('phone 2', codes[1], ['Ayşe', 'Yılmaz', 'Elektro & Söhne'], { wrongRound: true });
  await step('phone 3 sign-in only', { method: 'POST', path: '/external-login/', fields: [['login', codes[2]]], cookie: '' });
  await step('wrong code', { method: 'POST', path: '/external-login/', fields: [['login', '999-abcd']], cookie: '' });
  await step('roster in the quiz', { path: `/briefing-roster/?briefing=${id}` });
  const n3 = codes[2].split('-')[0];
  const n4 = codes[3].split('-')[0];
  await instructorWrite('keep-fields participant', '/keep-fields/', [b, [`participant-first-${n3}`, 'Petra'], [`participant-last-${n3}`, '<Müller>']]);
  await instructorWrite('withdraw htmx', '/withdraw-participant/', [b, ['participant', n4]]);
  await step('withdraw whole form', { method: 'POST', path: '/withdraw-participant/', fields: [b, ['participant', n4]], headers: sameSite });
  await step('withdraw cross-site', { method: 'POST', path: '/withdraw-participant/', fields: [b, ['participant', n3]], headers: { 'Sec-Fetch-Site': 'cross-site' } });
  await step('roster other briefing', { path: '/briefing-roster/?briefing=00000000000000000000000000000000' });
  const room = await instructorWrite('room open', '/room-join/', [b, ['limit', '2']]);
  const token = (room.body.toString().match(/\/join\/([0-9A-Za-z_-]+)/) || [])[1];
  await step('room view', { path: `/room-view/?briefing=${id}` });
  if (token) {
    const joined = await step('room join', { path: `/join/${token}`, cookie: '' });
    await step('room join again', { path: `/join/${token}`, cookie: participantCookie(joined) });
  }
  await step('form before submit', { path: '/new-briefing/' });
  const carried = codes.slice(0, 3).map((c) => c.split('-')[0]);
  const fields = [b, ['instructor-first', 'Anna'], ['instructor-last', 'Berger'], ['date', '2026-12-21'], ['time', '09:30'], ['state', 'Bayern'], ['location', 'Halle 3']];
  const names = [['Jan', 'Kowalski', 'Bau GmbH'], ['Ayşe', 'Yılmaz', 'Elektro & Söhne'], ['Petra', '<Müller>', '=SUM(1)']];
  carried.forEach((n, i) => {
    fields.push([`participant-first-${n}`, names[i][0]], [`participant-last-${n}`, names[i][1]], [`participant-company-${n}`, names[i][2]]);
  });
  await instructorWrite('submit', '/submit-form/', fields);
  await instructorWrite('submit again', '/submit-form/', fields);
  await step('submit whole form stale', { method: 'POST', path: '/submit-form/', fields, headers: sameSite });
  await step('table', { path: '/internal-login/' });
  await step('form after submit', { path: '/new-briefing/' });
  await step('search', { method: 'POST', path: '/search/', fields: [['search', 'Kow']], headers: { ...sameSite, ...htmx } });
  // A search reads its field from a posted form only, never from the query string.
  await step('search whole', { method: 'POST', path: '/search/', fields: [['search', 'Yılmaz']], headers: sameSite });
  await step('search none', { method: 'POST', path: '/search/', fields: [['search', 'zzz']], headers: { ...sameSite, ...htmx } });
  await step('older rows', { method: 'POST', path: '/older-rows/', fields: [['before', '3'], ['total', '3']], headers: { ...sameSite, ...htmx } });
  await step('attendance', { path: '/attendance/?id=1' });
  await step('attendance unknown', { path: '/attendance/?id=99' });
  await step('export', { path: '/export/' });
  await step('export search', { path: '/export/?search=Bau' });
  await step('latest seal', { path: '/latest-seal/' });
  await step('verify', { path: '/verify/' });
  await step('due', { path: '/due/' });
  await step('due months', { path: '/due/?months=1' });
  await step('due csv', { path: '/due/?months=1&format=csv' });
  await step('open briefings', { path: '/open-briefings/' });
  await step('take up unknown', { method: 'POST', path: '/take-up-briefing/', fields: [['briefing', 'nope']], headers: sameSite });
  await step('healthz', { path: '/healthz', cookie: '' });
  await step('logout', { method: 'POST', path: '/logout/', fields: [], headers: sameSite });
  await step('table after logout', { path: '/internal-login/' });

  const all = crypto.createHash('sha256').update(lines.join('\n')).digest('hex');
  for (const l of lines) console.log(l);
  console.log(`${all}  all`);
}

main().catch((e) => {
  console.error('pages:', e.message);
  process.exit(1);
});
