// Open briefings owned by instructor sessions, as people click them: two instructors on
// one account at the same time, two tabs of one briefing in step, a page from before a
// restart refused while the live briefing stores, a phone after a restart, and a
// briefing taken up after its instructor signed out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  base, shots, serverAndBrowser, startServer, newContext, newPage, phone, laptop, screenshot,
  openLanding, addParticipant, participantSignIn, enterNames, answer, rightAnswers, sql,
  instructorAtNewBriefing, instructorSignIn, kept, rosterApplied,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

function storedRows() {
  const out = sql('SELECT instructor_first, location, participant_first FROM quendral.quendral ORDER BY id');
  return out.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
}

const numberOf = (code) => code.split('-')[0];

async function fill(page, fields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`#briefing [name="${name}"]`, value);
}

function briefing(first, location) {
  return { 'instructor-first': first, 'instructor-last': 'Lehr', date: '2026-12-20', time: '09:30', state: 'Bayern', location };
}

async function passedPhone(code, first) {
  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  await openLanding(page);
  await participantSignIn(page, code);
  await enterNames(page, first, 'Teil', 'Firma');
  for (let i = 0; i < rightAnswers.length; i++) await answer(page, i, rightAnswers[i]);
  await page.locator('#results').waitFor();
  return page;
}

// Waits until the roster has brought every name the phone typed (first, last, company):
// the first two are required, and names arrive as they are typed, so a page saved after
// only the first had come would ask for the last instead of storing.
async function namesFromPhone(page, code, first) {
  const want = { first, last: 'Teil', company: 'Firma' };
  await page.waitForFunction(([n, fields]) => Object.entries(fields).every(
    ([part, value]) => document.querySelector(`[name="participant-${part}-${n}"]`).value === value,
  ), [numberOf(code), want]);
}

async function save(page) {
  page.once('dialog', (d) => d.accept());
  await page.click('#save');
}

test('two instructors on one account, at the same time, each store exactly their own', async () => {
  const a = await instructorAtNewBriefing(app.browser);
  const b = await instructorAtNewBriefing(app.browser);
  const ca = [await addParticipant(a), await addParticipant(a)];
  const cb = [await addParticipant(b)];
  // Each page holds its own participants only.
  assert.equal(await a.locator('#participants [data-code]').count(), 2);
  assert.equal(await b.locator('#participants [data-code]').count(), 1);
  await b.reload();
  await b.locator('#briefing').waitFor();
  assert.equal(await b.locator('#participants [data-code]').count(), 1, 'a reload shows only its own');
  const phones = await Promise.all([...ca.map((c, i) => passedPhone(c, `A${i}`)), passedPhone(cb[0], 'B0')]);
  await fill(a, briefing('Anna', 'Halle A'));
  await fill(b, briefing('Bernd', 'Halle B'));
  // The names typed on the phones reach only their own instructor's page.
  await namesFromPhone(a, ca[0], 'A0');
  await namesFromPhone(a, ca[1], 'A1');
  await namesFromPhone(b, cb[0], 'B0');
  await Promise.all([save(a), save(b)]);
  await Promise.all([a.locator('#table').waitFor(), b.locator('#table').waitFor()]);
  assert.deepEqual(storedRows().sort(), [['Anna', 'Halle A', 'A0'], ['Anna', 'Halle A', 'A1'], ['Bernd', 'Halle B', 'B0']]);
  assert.deepEqual([...a.problems, ...b.problems], []);
  await Promise.all([a.context().close(), b.context().close(), ...phones.map((p) => p.context().close())]);
});

test('two tabs of one briefing are in step, and the other tab knows when it was stored', async () => {
  const one = await instructorAtNewBriefing(app.browser);
  const code = await addParticipant(one);
  const n = numberOf(code);
  await fill(one, briefing('Ines', 'Werk 2, Halle 3'));
  // The instructor goes on in another tab: this one keeps no field in use.
  await one.evaluate(() => document.activeElement.blur());
  await kept(one, briefing('Ines', 'Werk 2, Halle 3'));
  const two = await newPage(one.context());
  await two.goto(base + '/new-briefing/');
  await two.locator('#briefing').waitFor();
  assert.equal(await two.inputValue('#briefing [name=location]'), 'Werk 2, Halle 3');
  await two.fill('#briefing [name=location]', 'Werk 2, Halle 4');
  await two.fill(`[name="participant-last-${n}"]`, 'Nowak');
  await two.locator('#briefing [name=state]').focus();
  // Within a few roster reads (one a second); the wait leaves room for a loaded machine.
  await one.waitForFunction(() => document.querySelector('#briefing [name=location]').value === 'Werk 2, Halle 4', null, { timeout: 10_000 });
  await one.waitForFunction((m) => document.querySelector(`[name="participant-last-${m}"]`).value === 'Nowak', n, { timeout: 10_000 });
  // The field being typed into is left alone.
  await one.focus('#briefing [name=state]');
  await one.keyboard.press('End');
  await one.keyboard.type('X');
  await two.fill('#briefing [name=state]', 'Sachsen');
  await kept(two, { state: 'Sachsen' });
  await rosterApplied(one);
  assert.equal(await one.inputValue('#briefing [name=state]'), 'BayernX');
  await one.fill(`[name="participant-first-${n}"]`, 'Jan');
  await save(one);
  await one.locator('#table').waitFor();
  assert.deepEqual(storedRows(), [['Ines', 'Werk 2, Halle 4', 'Jan']]);
  // The other tab says its briefing is stored and offers the own briefing.
  await two.locator('#briefing-stale[data-kind=stored]').waitFor({ timeout: 3000 });
  assert.match(await two.locator('#briefing-stale').innerText(), /bereits gespeichert/);
  const stored = await two.getAttribute('#briefing', 'data-briefing');
  await two.click('#briefing-stale a[href="/new-briefing/"]');
  await two.locator(`#briefing:not([data-briefing="${stored}"])`).waitFor();
  assert.equal(await two.locator('#participants [data-code]').count(), 0, 'a new briefing starts without participants');
  assert.equal(await two.inputValue('#briefing [name=location]'), 'Werk 2, Halle 4', 'with the place of the one stored last');
  assert.deepEqual([...one.problems, ...two.problems], []);
  await one.context().close();
});

test('a stale tab calls a withdrawn person withdrawn, and the stored ones stored', async () => {
  const one = await instructorAtNewBriefing(app.browser);
  const codes = [await addParticipant(one), await addParticipant(one), await addParticipant(one)];
  const [kept, gone, also] = codes.map(numberOf);
  const two = await newPage(one.context());
  await two.goto(base + '/new-briefing/');
  await two.locator(`#participant-${also}`).waitFor();
  // The first tab sleeps (a closed laptop): its roster read is held back while the other
  // withdraws and stores.
  let wake;
  const asleep = new Promise((resolve) => { wake = resolve; });
  await one.route('**/briefing-roster/**', async (route) => {
    await asleep;
    await route.continue();
  });
  two.once('dialog', (d) => d.accept());
  await two.click(`#participant-${gone} button.remove`);
  await two.locator(`#participant-${gone}[data-stage=removed]`).waitFor();
  await fill(two, briefing('Ines', 'Werk 2'));
  for (const n of [kept, also]) {
    await fill(two, { [`participant-first-${n}`]: `P${n}`, [`participant-last-${n}`]: 'Teil' });
  }
  two.on('dialog', (d) => d.accept());
  await two.click('#save');
  await two.locator('#table').waitFor();
  assert.equal(storedRows().length, 2);

  // It wakes: the withdrawn person is called withdrawn, never stored.
  wake();
  const notice = one.locator('#briefing-stale[data-kind=stored]');
  await notice.waitFor({ timeout: 5000 });
  assert.match(await notice.innerText(), new RegExp(`Teilnehmer Nr\\. ${gone} wurde entfernt und nicht gespeichert\\.`));
  await one.locator(`#participant-${gone}[data-stage=removed]`).waitFor();
  assert.equal(await one.locator(`#participant-${gone} .stage`).innerText(), 'Entfernt');
  for (const n of [kept, also]) {
    await one.locator(`#participant-${n}[data-stage=gone]`).waitFor();
    assert.equal(await one.locator(`#participant-${n} .stage`).innerText(), 'Nicht mehr offen: bereits gespeichert');
  }
  await one.screenshot({ path: path.join(shots, 'owners-stale-withdrawn-1280.png'), fullPage: true });
  assert.deepEqual([...one.problems, ...two.problems], []);
  await one.context().close();
});

test('after a restart the page from before is refused with its names, the live briefing stores, the phone is told', async () => {
  const old = await instructorAtNewBriefing(app.browser);
  const oldCodes = [await addParticipant(old), await addParticipant(old)];
  const oldPhone = await passedPhone(oldCodes[0], 'Vorher');
  await fill(old, briefing('Olga', 'Alt'));
  await old.fill(`[name="participant-first-${numberOf(oldCodes[1])}"]`, 'Halbfertig');
  await old.fill(`[name="participant-last-${numberOf(oldCodes[1])}"]`, 'Teil');
  await kept(old, {
    ...briefing('Olga', 'Alt'),
    [`participant-first-${numberOf(oldCodes[1])}`]: 'Halbfertig',
    [`participant-last-${numberOf(oldCodes[1])}`]: 'Teil',
  });
  // The phone's names are on the page before the restart, after which its roster brings
  // nothing: its save below is to be refused with them, not asked for them.
  await namesFromPhone(old, oldCodes[0], 'Vorher');

  await app.server.stop();
  app.server = await startServer();

  // The phone of the lost briefing, reloaded, says what happened in its language.
  await oldPhone.reload();
  await oldPhone.locator('[data-lost]').waitFor();
  assert.match(await oldPhone.locator('[data-lost]').innerText(), /neu gestartet.*neuen Code/);
  assert.equal(await oldPhone.locator('[data-refused="participant"]').isVisible(), false);
  await screenshot(oldPhone, 'owners-phone-after-restart-360');

  // The live briefing of the new process, issued the same numbers again.
  const live = await instructorAtNewBriefing(app.browser);
  const liveCodes = [await addParticipant(live), await addParticipant(live)];
  assert.deepEqual(liveCodes.map(numberOf), oldCodes.map(numberOf), 'the numbers are issued again');

  // The old page, signed in again in its own browser, is told as soon as it follows the roster.
  const again = await newPage(old.context());
  await openLanding(again);
  await instructorSignIn(again);
  await again.locator('#table').waitFor();
  await old.locator('#briefing-stale[data-kind=unknown]').waitFor({ timeout: 5000 });
  await save(old);
  const refused = old.locator('#briefing-refused');
  await refused.waitFor();
  const text = await refused.innerText();
  assert.match(text, /neu gestartet/);
  assert.match(text, new RegExp(`Nr. ${numberOf(oldCodes[0])}: Vorher Teil, Firma`));
  assert.match(text, new RegExp(`Nr. ${numberOf(oldCodes[1])}: Halbfertig Teil`));
  assert.doesNotMatch(text, /bereits gespeichert/);
  assert.deepEqual(storedRows(), []);
  await old.setViewportSize({ width: 1280, height: 800 });
  await refused.scrollIntoViewIfNeeded();
  await screenshot(old, 'owners-refused-1280');
  await old.setViewportSize({ width: 360, height: 740 });
  await screenshot(old, 'owners-refused-360');
  // The notices alone, readable at the phone's width.
  await refused.screenshot({ path: path.join(shots, 'owners-refused-notice-360.png') });
  await old.locator('#briefing-stale').screenshot({ path: path.join(shots, 'owners-stale-notice-360.png') });

  const phones = await Promise.all(liveCodes.map((c, i) => passedPhone(c, `Live${i}`)));
  await fill(live, briefing('Lena', 'Neu'));
  // The names the phones typed, once the roster has brought them.
  for (const [i, c] of liveCodes.entries()) await namesFromPhone(live, c, `Live${i}`);
  await save(live);
  await live.locator('#table').waitFor();
  assert.deepEqual(storedRows(), [['Lena', 'Neu', 'Live0'], ['Lena', 'Neu', 'Live1']]);
  assert.deepEqual(live.problems, []);
  await Promise.all([old.context().close(), live.context().close(), oldPhone.context().close(), ...phones.map((p) => p.context().close())]);
});

test('a briefing left open by a signed-out instructor is listed and taken up; the old page stores nothing', async () => {
  const a = await instructorAtNewBriefing(app.browser);
  const codes = [await addParticipant(a), await addParticipant(a)];
  const phones = await Promise.all(codes.map((c, i) => passedPhone(c, `P${i}`)));
  await fill(a, briefing('Anna', 'Halle 3'));
  await kept(a, briefing('Anna', 'Halle 3'));
  // The phones' names are on the page before its session ends, when its roster stops
  // following: its save below is to be refused, not asked for the names.
  for (const [i, c] of codes.entries()) await namesFromPhone(a, c, `P${i}`);
  // A second tab signs out: the session ends, its briefing stays open.
  const out = await newPage(a.context());
  await out.goto(base + '/internal-login/');
  await out.click('#logout');
  await out.locator('#sign-in').waitFor();

  const b = await instructorAtNewBriefing(app.browser);
  await b.click('.toolbar button:has-text("Zur Liste")');
  const list = b.locator('#open-briefings');
  await list.locator('h2').waitFor();
  const entry = await list.innerText();
  assert.match(entry, /Offene Unterweisungen/);
  assert.match(entry, /Anna Lehr/);
  assert.match(entry, /Ort: Halle 3/);
  assert.match(entry, /2 Teilnehmer, 2 bestanden/);
  assert.match(entry, /Anmeldung beendet/);
  await screenshot(b, 'owners-open-briefings-1280');
  await b.setViewportSize({ width: 360, height: 740 });
  await screenshot(b, 'owners-open-briefings-360');
  await list.screenshot({ path: path.join(shots, 'owners-open-briefings-list-360.png') });
  await b.setViewportSize({ width: 1280, height: 800 });
  b.once('dialog', (d) => d.accept());
  await list.locator('button:has-text("Übernehmen")').click();
  await b.locator(`#participant-${numberOf(codes[1])}`).waitFor();
  assert.equal(await b.inputValue('#briefing [name=location]'), 'Halle 3');
  assert.equal(await b.inputValue(`[name="participant-first-${numberOf(codes[0])}"]`), 'P0');

  // The page that held it before: signed in again, it is told and stores nothing.
  await openLanding(out);
  await instructorSignIn(out);
  await out.locator('#table').waitFor();
  await a.locator('#briefing-stale[data-kind=taken-up]').waitFor();
  await save(a);
  await a.locator('#briefing-refused').waitFor();
  assert.match(await a.locator('#briefing-refused').innerText(), /übernommen/);
  assert.deepEqual(storedRows(), []);

  await fill(b, { 'instructor-first': 'Bernd' });
  await save(b);
  await b.locator('#table').waitFor();
  assert.deepEqual(storedRows(), [['Bernd', 'Halle 3', 'P0'], ['Bernd', 'Halle 3', 'P1']]);
  assert.equal(await b.locator('#open-briefings h2').count(), 0, 'nothing left open');
  assert.deepEqual(b.problems, []);
  await Promise.all([a.context().close(), b.context().close(), ...phones.map((p) => p.context().close())]);
});
