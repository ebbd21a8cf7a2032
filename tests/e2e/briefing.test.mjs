// The open briefing as the instructor and the phones use it: reloads, Back and a second
// tab show it again; the roster follows the phones; names typed on a phone fill the empty
// fields; Enter never saves; a participant can be withdrawn; every store is exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, laptop, screenshot,
  openLanding, addParticipant, participantSignIn,
  enterNames, answer, rightAnswers, sql, grantInsert, revokeInsert,
  instructorAtNewBriefing, kept, rosterApplied,
} from './fixture.mjs';

// Every test starts a server of its own on an empty table: the open briefing lives in
// the server, so no test inherits another's participants. A store failure takes INSERT
// away; never leave it taken.
const app = serverAndBrowser({ perTest: true, cleanUp: grantInsert });

// The stored rows, oldest first: the nine written columns.
function storedRows() {
  const out = sql('SELECT instructor_first, instructor_last, date, time, state, location, participant_first, participant_last, company FROM quendral.quendral ORDER BY id');
  return out.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
}

// The instructor signed in, on a new briefing: the page and its context.
async function instructor() {
  return instructorAtNewBriefing(app.browser);
}

const briefingFields = {
  'instructor-first': 'Ines', 'instructor-last': 'Keller', date: '2026-12-20', time: '09:30',
  state: 'Bayern', location: 'Halle 3',
};

async function typeFields(page, fields = briefingFields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`#briefing [name=${name}]`, value);
}

// A phone signed in with the code, names entered, at question 1.
async function phoneWith(code, first, last, company) {
  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  await openLanding(page);
  await participantSignIn(page, code);
  await enterNames(page, first, last, company);
  return page;
}

async function passQuiz(page) {
  for (let i = 0; i < 3; i++) await answer(page, i, rightAnswers[i]);
  await page.locator('.result-done').waitFor();
}

async function failRound(page) {
  await answer(page, 0, '1');
  await answer(page, 1, rightAnswers[1]);
  await answer(page, 2, rightAnswers[2]);
  await page.locator('.result-retry').waitFor();
}

const numberOf = (code) => code.split('-')[0];

async function stageText(page, n) {
  return (await page.locator(`#participant-${n} .stage`).innerText()).trim();
}

// The block's state follows what the phone did, without a reload (the roster is read
// every second; the wait leaves room for a loaded machine).
async function expectStage(page, n, pattern) {
  await page.waitForFunction(
    ([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.textContent || ''),
    [`#participant-${n} .stage`, pattern.source],
    { timeout: 10_000 },
  ).catch(async () => {
    assert.fail(`participant ${n}: "${await stageText(page, n)}" does not match ${pattern} within 10 s`);
  });
}

async function save(page) {
  await page.click('#save');
}

test('the roster follows the phones without a reload, and the phone says who saves', async () => {
  const ipage = await instructor();
  const code = await addParticipant(ipage);
  const n = numberOf(code);
  assert.match(await stageText(ipage, n), /Code ausgegeben/);
  await ipage.waitForFunction(() => /0 von 1 bestanden/.test(document.getElementById('roster-summary').textContent), null, { timeout: 10_000 });

  const ctx = await newContext(app.browser, phone);
  const ppage = await newPage(ctx);
  await openLanding(ppage);
  await participantSignIn(ppage, code);
  await ppage.locator('#participant-form').waitFor();
  await expectStage(ipage, n, /^Angemeldet$/);
  await enterNames(ppage, 'Jörg', 'Öztürk', 'Bau & Söhne');
  await expectStage(ipage, n, /^Bei Frage 1 von 3$/);
  assert.equal(await ipage.locator(`#phone-name-${n} .phone-text`).innerText(), 'Jörg Öztürk, Bau & Söhne');
  await answer(ppage, 0, rightAnswers[0]);
  await expectStage(ipage, n, /^Bei Frage 2 von 3$/);
  await answer(ppage, 1, rightAnswers[1]);
  await answer(ppage, 2, '1');
  await ppage.locator('.result-retry').waitFor();
  await expectStage(ipage, n, /^Noch nicht bestanden \(1 Runde mit Fehlern\), jetzt bei Frage 1 von 3$/);
  await screenshot(ipage, 'briefing-01-roster-not-passed');
  await passQuiz(ppage);
  await expectStage(ipage, n, /^Bestanden nach 2 Runden$/);
  await ipage.waitForFunction(() => /1 von 1 bestanden/.test(document.getElementById('roster-summary').textContent), null, { timeout: 10_000 });
  await screenshot(ipage, 'briefing-02-roster-passed');

  // Passed, and not yet stored: the phone says both.
  const done = await ppage.locator('.result-done').innerText();
  assert.match(done, /bestanden/);
  assert.match(done, /Unterweisende speichert jetzt die Unterweisung/);
  assert.doesNotMatch(done, /abgeschlossen/);
  await screenshot(ppage, 'briefing-03-phone-passed');
  assert.deepEqual(ipage.problems, []);
  assert.deepEqual(ppage.problems, []);
  await Promise.all([ipage.context().close(), ctx.close()]);
});

test('a reload, Back and a new tab keep the codes, the typed fields and the roster', async () => {
  const ipage = await instructor();
  const codes = [await addParticipant(ipage), await addParticipant(ipage)];
  await typeFields(ipage, { 'instructor-first': 'Ines', state: 'Bayern' });
  await ipage.fill(`[name=participant-first-${numberOf(codes[1])}]`, 'Bernd');
  const ppage = await phoneWith(codes[0], 'Anna', 'Meier', 'Bau AG');

  const check = async (page, when) => {
    await page.locator('#briefing').waitFor();
    for (const code of codes) {
      const block = page.locator(`#participants [data-code="${code}"]`);
      // The signed-in phone's code is folded away, the other's open; both are reachable.
      const box = block.locator('.code-box');
      assert.equal(await box.evaluate((d) => d.open), code !== codes[0], `${when}: code ${code} folded once used`);
      if (code === codes[0]) await box.locator('summary').click();
      assert.equal((await block.locator('.code').innerText()).trim(), code, `${when}: code ${code}`);
      assert.equal(await block.locator('.qr svg path').count(), 1, `${when}: QR of ${code}`);
    }
    assert.equal(await page.inputValue('#briefing [name=instructor-first]'), 'Ines', when);
    assert.equal(await page.inputValue('#briefing [name=state]'), 'Bayern', when);
    assert.equal(await page.inputValue(`[name=participant-first-${numberOf(codes[1])}]`), 'Bernd', when);
    // The phone's names are in the first participant's fields, marked as the phone's.
    assert.equal(await page.inputValue(`[name=participant-last-${numberOf(codes[0])}]`), 'Meier', when);
    assert.equal(await page.getAttribute(`[name=participant-last-${numberOf(codes[0])}]`, 'data-from'), 'phone', when);
    assert.match(await stageText(page, numberOf(codes[0])), /Bei Frage 1 von 3/, when);
    // A whole page: styles and scripts are there, and adding goes on working.
    assert.equal(await page.locator('script[src="/static/app.js"]').count(), 1, when);
  };

  await kept(ipage, { 'instructor-first': 'Ines', state: 'Bayern', [`participant-first-${numberOf(codes[1])}`]: 'Bernd' });
  await ipage.reload();
  await check(ipage, 'after a reload');
  await ipage.reload();
  await check(ipage, 'after a second reload');
  await screenshot(ipage, 'briefing-04-after-reload');

  // "Zur Liste", then Back.
  await ipage.click('.toolbar button:has-text("Zur Liste")');
  await ipage.locator('#table').waitFor();
  assert.equal(new URL(ipage.url()).pathname, '/internal-login/');
  await ipage.goBack();
  await check(ipage, 'after Back');
  // A new tab of the same browser.
  const tab = await newPage(ipage.context());
  await tab.goto(base + '/new-briefing/');
  await check(tab, 'in a new tab');
  const third = await addParticipant(tab);
  assert.match(third, /^\d+-[0-9a-f]{4}$/);
  assert.equal(new URL(tab.url()).pathname, '/new-briefing/', 'adding keeps the page');
  assert.equal(await tab.locator('#participants [data-code]').count(), 3);
  for (const p of [ipage, tab, ppage]) assert.deepEqual(p.problems, []);
  await Promise.all([ipage.context().close(), ppage.context().close()]);
});

test('what was typed just before a reload is kept, even when the reload is read before its beacon', async () => {
  const ipage = await instructor();
  const code = await addParticipant(ipage);
  // The beacon sent as the page goes never arrives (as when the reload is read first);
  // what the tab kept carries the text over.
  await ipage.evaluate(() => { navigator.sendBeacon = () => true; });
  await ipage.fill('#briefing [name=location]', 'Halle 7');
  await ipage.fill(`[name=participant-company-${numberOf(code)}]`, 'Bau AG');
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  assert.equal(await ipage.inputValue('#briefing [name=location]'), 'Halle 7');
  assert.equal(await ipage.inputValue(`[name=participant-company-${numberOf(code)}]`), 'Bau AG');
  // Sent again from the reloaded page: a new tab reads it from the server.
  await kept(ipage, { location: 'Halle 7', [`participant-company-${numberOf(code)}`]: 'Bau AG' });
  const tab = await newPage(ipage.context());
  await tab.goto(base + '/new-briefing/');
  await tab.locator('#briefing').waitFor();
  assert.equal(await tab.inputValue('#briefing [name=location]'), 'Halle 7');
  assert.equal(await tab.inputValue(`[name=participant-company-${numberOf(code)}]`), 'Bau AG');
  await tab.close();
  await ipage.context().close();
});

test('Enter moves on and never saves; saving names what is missing', async () => {
  const ipage = await instructor();
  const code = await addParticipant(ipage);
  const n = numberOf(code);
  const submits = [];
  ipage.on('request', (r) => { if (r.url().includes('/submit-form/')) submits.push(r.url()); });

  await ipage.fill('#briefing [name=instructor-first]', 'Ines');
  await ipage.press('#briefing [name=instructor-first]', 'Enter');
  assert.equal(await ipage.evaluate(() => document.activeElement.name), 'instructor-last');
  await ipage.keyboard.type('Keller');
  await ipage.keyboard.press('Enter');
  assert.equal(await ipage.evaluate(() => document.activeElement.name), 'date');
  await ipage.fill(`[name=participant-company-${n}]`, 'Bau AG');
  await ipage.press(`[name=participant-company-${n}]`, 'Enter');
  assert.equal(await ipage.evaluate(() => document.activeElement.id), 'save', 'the last field leads to the button');
  // The company is sent a moment after it was typed, so after the Enter: a form the Enter
  // sent would have gone out before its answer.
  await kept(ipage, { [`participant-company-${n}`]: 'Bau AG' });
  assert.deepEqual(submits, [], 'Enter sent the form');

  // Saving with Ort and the participant's names empty names them and goes to the first.
  await ipage.fill('#briefing [name=state]', 'Bayern');
  await save(ipage);
  const missing = ipage.locator('#missing');
  await missing.waitFor();
  const text = await missing.innerText();
  assert.match(text, /Ort \(Unterweisung\)/);
  assert.match(text, new RegExp(`Vorname von Teilnehmer ${n}`));
  assert.match(text, new RegExp(`Nachname von Teilnehmer ${n}`));
  assert.doesNotMatch(text, /Firma/);
  assert.equal(await ipage.evaluate(() => document.activeElement.name), 'location');
  await screenshot(ipage, 'briefing-05-missing');
  assert.deepEqual(submits, []);
  assert.equal(storedRows().length, 0);

  // Without scripts the browser asks for the same fields, and Enter saves nothing either.
  const nctx = await newContext(app.browser, { ...laptop, javaScriptEnabled: false });
  await nctx.addCookies(await ipage.context().cookies());
  const npage = await newPage(nctx);
  await npage.goto(base + '/new-briefing/');
  for (const name of ['instructor-first', 'instructor-last', 'date', 'time', 'state', 'location', `participant-first-${n}`, `participant-last-${n}`]) {
    assert.equal(await npage.getAttribute(`#briefing [name="${name}"]`, 'required'), '', `${name} is required`);
  }
  await npage.fill('#briefing [name=location]', 'Halle 3');
  // Enter sends a form by its default button, its first submit button, which is disabled
  // here: Enter does nothing at all, so there is no answer to wait for.
  assert.equal(await npage.$eval('#briefing', (f) => [...f.elements].find((e) => e.type === 'submit')?.disabled), true, 'the default button is disabled');
  await npage.press('#briefing [name=location]', 'Enter');
  assert.equal(new URL(npage.url()).pathname, '/new-briefing/');
  assert.equal(storedRows().length, 0);
  assert.deepEqual(ipage.problems, []);
  await Promise.all([ipage.context().close(), nctx.close()]);
});

test('names from the phone fill only the fields nobody typed into', async () => {
  const ipage = await instructor();
  const code = await addParticipant(ipage);
  const n = numberOf(code);
  await typeFields(ipage);
  // Typed before the phone sends anything: the first name is the instructor's.
  await ipage.fill(`[name=participant-first-${n}]`, 'Ayse');
  await kept(ipage, { ...briefingFields, [`participant-first-${n}`]: 'Ayse' });
  const ppage = await phoneWith(code, 'Ayşe', 'Yılmaz', 'Öztürk Bau GmbH');
  await ipage.waitForFunction((sel) => document.querySelector(sel).value === 'Yılmaz', `[name=participant-last-${n}]`, { timeout: 10_000 });
  assert.equal(await ipage.inputValue(`[name=participant-first-${n}]`), 'Ayse', 'a typed field is never overwritten');
  assert.equal(await ipage.getAttribute(`[name=participant-first-${n}]`, 'data-from'), null);
  assert.equal(await ipage.inputValue(`[name=participant-company-${n}]`), 'Öztürk Bau GmbH');
  for (const part of ['last', 'company']) {
    assert.equal(await ipage.getAttribute(`[name=participant-${part}-${n}]`, 'data-from'), 'phone');
  }
  assert.equal(await ipage.locator(`#from-phone-${n}`).isVisible(), true, 'the mark is explained');
  await screenshot(ipage, 'briefing-06-names-from-phone');
  // The instructor corrects the company: it is the instructor's from now on.
  await ipage.fill(`[name=participant-company-${n}]`, 'Öztürk Bau');
  assert.equal(await ipage.getAttribute(`[name=participant-company-${n}]`, 'data-from'), null);
  await kept(ipage, { [`participant-company-${n}`]: 'Öztürk Bau' });
  await rosterApplied(ipage);
  assert.equal(await ipage.inputValue(`[name=participant-company-${n}]`), 'Öztürk Bau', 'the roster does not undo a correction');

  await passQuiz(ppage);
  await save(ipage);
  await ipage.locator('#table').waitFor();
  assert.deepEqual(storedRows(), [['Ines', 'Keller', '2026-12-20', '09:30', 'Bayern', 'Halle 3', 'Ayse', 'Yılmaz', 'Öztürk Bau']]);
  assert.deepEqual(ipage.problems, []);
  await Promise.all([ipage.context().close(), ppage.context().close()]);
});

test('a field being typed into takes the phone\'s name only once it is left', async () => {
  const ipage = await instructor();
  const code = await addParticipant(ipage);
  const n = numberOf(code);
  await typeFields(ipage);
  const company = `[name=participant-company-${n}]`;
  await ipage.focus(company);
  const ppage = await phoneWith(code, 'Ayşe', 'Yılmaz', 'Öztürk Bau GmbH');
  await ipage.waitForFunction((sel) => document.querySelector(sel).value === 'Yılmaz', `[name=participant-last-${n}]`, { timeout: 10_000 });
  await rosterApplied(ipage);
  // Put in now, the instructor's next keystrokes would join it ("Bau AGBau AG").
  assert.equal(await ipage.inputValue(company), '', 'nothing is put under the cursor');
  await ipage.locator(company).blur();
  await ipage.waitForFunction((sel) => document.querySelector(sel).value === 'Öztürk Bau GmbH', company, { timeout: 10_000 });
  assert.equal(await ipage.getAttribute(company, 'data-from'), 'phone');
  assert.deepEqual(ipage.problems, []);
  await Promise.all([ipage.context().close(), ppage.context().close()]);
});

test('a roster asked for before a code was added leaves the new participant as issued', async () => {
  const ipage = await instructor();
  // The next roster is read by the server now and reaches the page only after the code.
  let caught = false;
  let held;
  const heldNow = new Promise((resolve) => { held = resolve; });
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  await ipage.route('**/briefing-roster/**', async (route) => {
    if (caught) return route.continue();
    caught = true;
    const response = await route.fetch();
    held();
    await released;
    return route.fulfill({ response });
  });
  await heldNow;
  const n = numberOf(await addParticipant(ipage));
  release();
  await rosterApplied(ipage);
  const block = ipage.locator(`#participant-${n}`);
  assert.equal(await block.getAttribute('data-stage'), 'issued');
  assert.equal(await block.locator('details.code-box').evaluate((d) => d.open), true, 'its code stays open to be read out');
  await ipage.unroute('**/briefing-roster/**');
  assert.deepEqual(ipage.problems, []);
  await ipage.context().close();
});

test('two pages on one briefing: the second stores nothing and says why', async () => {
  const apage = await instructor();
  const codes = [await addParticipant(apage), await addParticipant(apage)];
  await typeFields(apage);
  for (const code of codes) {
    await apage.fill(`[name=participant-first-${numberOf(code)}]`, `P${numberOf(code)}`);
    await apage.fill(`[name=participant-last-${numberOf(code)}]`, 'Test');
  }
  await kept(apage, {
    ...briefingFields,
    ...Object.fromEntries(codes.flatMap((c) => [[`participant-first-${numberOf(c)}`, `P${numberOf(c)}`], [`participant-last-${numberOf(c)}`, 'Test']])),
  });
  // The same briefing in a second tab, with what was typed in the first.
  const bpage = await newPage(apage.context());
  await bpage.goto(base + '/new-briefing/');
  assert.equal(await bpage.locator('#participants [data-code]').count(), 2);
  assert.equal(await bpage.inputValue(`[name=participant-first-${numberOf(codes[1])}]`), `P${numberOf(codes[1])}`);
  for (const page of [apage, bpage]) page.on('dialog', (d) => d.accept());
  await save(bpage);
  await bpage.locator('#table').waitFor();
  await save(apage);
  const notice = apage.locator('#nothing-stored');
  await notice.waitFor();
  assert.match(await notice.innerText(), new RegExp(`Nr. ${numberOf(codes[0])}, ${numberOf(codes[1])} sind bereits gespeichert`));
  assert.equal(await apage.locator('#briefing').count(), 1, 'no success page');
  await screenshot(apage, 'briefing-07-second-page');
  assert.equal(storedRows().length, 2);
  // After the store the next briefing starts without participants, its instructor taken
  // over from the one stored.
  await bpage.click('#table a[href="/new-briefing/"]');
  await bpage.locator('#briefing').waitFor();
  assert.equal(await bpage.locator('#participants [data-code]').count(), 0);
  assert.equal(await bpage.inputValue('#briefing [name=instructor-first]'), 'Ines');
  assert.deepEqual(apage.problems, []);
  await apage.context().close();
});

test('a failed store, another instructor storing, then the resend: each row once, under its own briefing', async () => {
  const apage = await instructor();
  // A second instructor on the same account: a briefing of its own. (Two pages of one
  // session show one briefing, their fields in step.)
  const bpage = await instructor();
  const a = [await addParticipant(apage), await addParticipant(apage)].map(numberOf);
  const b = numberOf(await addParticipant(bpage));
  for (const page of [apage, bpage]) page.on('dialog', (d) => d.accept());
  await typeFields(apage);
  for (const n of a) {
    await apage.fill(`[name=participant-first-${n}]`, `A${n}`);
    await apage.fill(`[name=participant-last-${n}]`, 'Alt');
  }
  revokeInsert();
  try {
    await save(apage);
    await apage.locator('#not-stored').waitFor();
  } finally {
    grantInsert();
  }
  assert.match(await apage.locator('#not-stored').innerText(), /nicht gespeichert/);
  // Another page, holding only its own participant, stores its briefing meanwhile.
  await typeFields(bpage, { ...briefingFields, 'instructor-first': 'Olaf', date: '2026-12-21' });
  await bpage.fill(`[name=participant-first-${b}]`, `B${b}`);
  await bpage.fill(`[name=participant-last-${b}]`, 'Neu');
  await save(bpage);
  await bpage.locator('#table').waitFor();
  // The resend stores the failed participants, once, under their own briefing.
  await save(apage);
  await apage.locator('#table').waitFor();
  const rows = storedRows();
  assert.deepEqual(rows.map((r) => [r[0], r[2], r[6]]).sort(), [
    ['Ines', '2026-12-20', `A${a[0]}`], ['Ines', '2026-12-20', `A${a[1]}`], ['Olaf', '2026-12-21', `B${b}`],
  ]);
  assert.deepEqual(apage.problems, []);
  await apage.context().close();
  await bpage.context().close();
});

test('a withdrawn participant is told, cannot come back and is never stored', async () => {
  const ipage = await instructor();
  const codes = [await addParticipant(ipage), await addParticipant(ipage)];
  const [keep, gone] = codes.map(numberOf);
  const kpage = await phoneWith(codes[0], 'Kim', 'Bauer', 'Nord');
  const gpage = await phoneWith(codes[1], 'Gerd', 'Weg', 'Süd');
  await expectStage(ipage, gone, /Bei Frage 1 von 3/);
  ipage.once('dialog', (d) => d.accept());
  await ipage.click(`#participant-${gone} button.remove`);
  await expectStage(ipage, gone, /^Entfernt$/);
  assert.equal(await ipage.locator(`#participant-${gone} input`).count(), 0);
  assert.equal(await ipage.locator(`#participant-${gone} .code`).count(), 0, 'the code is no longer shown');
  await screenshot(ipage, 'briefing-08-withdrawn');
  // The phone's next page says so.
  await answer(gpage, 0, rightAnswers[0]);
  await gpage.locator('#removed').waitFor();
  assert.match(await gpage.locator('#removed').innerText(), /entfernt/);
  await screenshot(gpage, 'briefing-09-phone-removed');
  // The code admits nobody any more, on another phone.
  const octx = await newContext(app.browser, phone);
  const other = await newPage(octx);
  await openLanding(other);
  await participantSignIn(other, codes[1]);
  await other.locator('#sign-in [data-refused="participant"]').waitFor();
  // A reload shows it as removed; saving stores only the other one.
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  assert.match(await stageText(ipage, gone), /^Entfernt$/);
  assert.match(await ipage.locator('#roster-summary').innerText(), /0 von 1 bestanden/);
  await passQuiz(kpage);
  await typeFields(ipage);
  await save(ipage);
  await ipage.locator('#table').waitFor();
  assert.deepEqual(storedRows().map((r) => r[6]), ['Kim']);
  assert.ok(app.server.log().includes(`[{${keep} {Kim Bauer} Nord []}]}`), app.server.log());
  await Promise.all([ipage.context().close(), kpage.context().close(), gpage.context().close(), octx.close()]);
});

test('one instructor, four phones: two reloads, a withdrawal, a twice failed quiz and a failed store leave exactly the three right rows', { timeout: 180_000 }, async () => {
  const ipage = await instructor();
  const codes = [];
  for (let i = 0; i < 4; i++) codes.push(await addParticipant(ipage));
  const nums = codes.map(numberOf);
  const people = [
    ['Ayşe', 'Yılmaz', 'Öztürk Bau GmbH'],
    ['Łukasz', 'Wiśniewski', 'Elektro Nord'],
    ['Gerd', 'Weg', 'Süd AG'],
    ['Zoë', 'Ågren', 'Hafen & Co. KG'],
  ];
  const phones = [];
  for (let i = 0; i < 4; i++) phones.push(await phoneWith(codes[i], ...people[i]));
  await typeFields(ipage);
  await kept(ipage, briefingFields);

  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  await passQuiz(phones[0]);
  await failRound(phones[1]);
  await failRound(phones[1]);
  // Participant 3 is withdrawn.
  ipage.once('dialog', (d) => d.accept());
  await ipage.click(`#participant-${nums[2]} button.remove`);
  await expectStage(ipage, nums[2], /^Entfernt$/);
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  await expectStage(ipage, nums[1], /Noch nicht bestanden \(2 Runden mit Fehlern\)/);
  await passQuiz(phones[1]);
  await passQuiz(phones[3]);
  await expectStage(ipage, nums[1], /^Bestanden nach 3 Runden$/);
  await expectStage(ipage, nums[3], /^Bestanden nach 1 Runde$/);
  assert.match(await ipage.locator('#roster-summary').innerText(), /3 von 3 bestanden/);
  // The instructor confirms the names the phones typed, retyping none.
  for (const i of [0, 1, 3]) {
    for (const [k, part] of ['first', 'last', 'company'].entries()) {
      assert.equal(await ipage.inputValue(`[name=participant-${part}-${nums[i]}]`), people[i][k]);
    }
  }
  assert.equal(await ipage.inputValue('#briefing [name=location]'), 'Halle 3', 'the reloads kept the briefing');
  await screenshot(ipage, 'briefing-10-four-phones');

  let asked = 0;
  ipage.on('dialog', (d) => { asked++; d.dismiss(); });
  revokeInsert();
  try {
    await save(ipage);
    await ipage.locator('#not-stored').waitFor();
  } finally {
    grantInsert();
  }
  assert.equal(storedRows().length, 0);
  await save(ipage);
  await ipage.locator('#table').waitFor();
  assert.equal(asked, 0, 'everyone had passed: nothing to confirm');
  const want = [0, 1, 3].map((i) => ['Ines', 'Keller', '2026-12-20', '09:30', 'Bayern', 'Halle 3', ...people[i]]);
  assert.deepEqual(storedRows(), want);
  assert.equal(await ipage.locator('#rows tr[data-id]').count(), 3);
  assert.match(await ipage.locator('#rows tr[data-id]').first().innerText(), /20\.12\.2026/);
  await screenshot(ipage, 'briefing-11-table');
  assert.deepEqual(ipage.problems, []);
  for (const p of phones) assert.deepEqual(p.problems, []);
  await ipage.context().close();
  for (const p of phones) await p.context().close();
});

test('saving while someone has not passed asks once, naming who', async () => {
  const ipage = await instructor();
  const codes = [await addParticipant(ipage), await addParticipant(ipage)];
  const [a, b] = codes.map(numberOf);
  const apage = await phoneWith(codes[0], 'Anna', 'Meier', 'Bau');
  await passQuiz(apage);
  await phoneWith(codes[1], 'Bernd', 'Schulz', 'Nord');
  await typeFields(ipage);
  // The phones' names are in the form before it is saved.
  await ipage.waitForFunction((sel) => document.querySelector(sel).value === 'Bernd', `[name=participant-first-${b}]`, { timeout: 10_000 });
  const questions = [];
  ipage.on('dialog', (d) => { questions.push(d.message()); d.dismiss(); });
  const asked = ipage.waitForEvent('dialog');
  await save(ipage);
  // Asked, answered, and the page went on reading the roster: a second question would
  // have come before.
  await asked;
  await rosterApplied(ipage);
  assert.equal(questions.length, 1);
  assert.match(questions[0], new RegExp(`Teilnehmer ${b} \\(Bernd Schulz\\): Bei Frage 1 von 3`));
  assert.doesNotMatch(questions[0], new RegExp(`Teilnehmer ${a}`));
  assert.equal(storedRows().length, 0, 'declined: nothing stored');
  assert.equal(await ipage.locator('#briefing').count(), 1);
  await apage.context().close();
  await ipage.context().close();
});
