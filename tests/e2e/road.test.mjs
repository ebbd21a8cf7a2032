// The whole road of one briefing, as the instructor and two participants click it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, laptop, screenshot,
  assertFocusIn, settled, openLanding, instructorSignIn, openNewBriefing, addParticipant,
  participantSignIn, enterNames, answer, rightAnswers, sql, decodeQr, fillBriefing,
  instructorAtNewBriefing,
} from './fixture.mjs';

const app = serverAndBrowser();

// One participant's quiz: a wrong round, which starts over at the first question with
// the notice, then a right round, which ends on the results alone.
async function quiz(page, shotPrefix, choose = answer) {
  await choose(page, 0, '3'); // wrong
  await choose(page, 1, rightAnswers[1]);
  await choose(page, 2, rightAnswers[2]);
  await page.locator('#results').waitFor({ state: 'attached' });
  await page.locator('#question[data-index="0"]').waitFor();
  assert.equal(await page.locator('.result-retry').isVisible(), true, 'the notice of a wrong round shows');
  assert.equal(await page.locator('.result-done').isVisible(), false, 'success is not claimed after a wrong round');
  assert.match(await page.locator('.result-retry').innerText(), /Noch nicht alles richtig/);
  // The earlier choice is preselected on the repeated question.
  assert.equal(await page.locator('#question').getByLabel('3', { exact: true }).isChecked(), true);
  await assertFocusIn(page, '#main');
  if (shotPrefix) await screenshot(page, `${shotPrefix}-retry`);

  for (let i = 0; i < 3; i++) await choose(page, i, rightAnswers[i]);
  await page.locator('.result-done').waitFor();
  assert.equal(await page.locator('#question').count(), 0, 'no question after a right round');
  assert.equal(await page.locator('h1:visible').count(), 1, 'one heading for the view');
  assert.match(await page.locator('.result-done').innerText(), /Alle Antworten sind richtig/);
  await assertFocusIn(page, '#results');
  if (shotPrefix) await screenshot(page, `${shotPrefix}-results`);
}

// The same with the keyboard alone: focus lands on the question after each swap (after a
// wrong round on the notice above it, read first), Tab reaches the answers, the arrow
// keys choose, Tab and Enter send.
async function answerByKeyboard(page, index, text) {
  const q = page.locator(`#question[data-index="${index}"]`);
  await q.waitFor();
  const retry = await page.locator('.result-retry').isVisible();
  await assertFocusIn(page, retry ? '.result-retry' : '#question');
  // Keys are faster than any hand: the form must be live before they send it.
  await settled(page);
  const texts = await q.locator('label.choice').allInnerTexts();
  const want = texts.map((t) => t.trim()).indexOf(text);
  const checked = await q.locator('input[type=radio]').evaluateAll((rs) => rs.findIndex((r) => r.checked));
  await page.keyboard.press('Tab');
  let at = checked >= 0 ? checked : 0;
  if (checked < 0 && want === 0) await page.keyboard.press('Space');
  for (; at < want; at++) await page.keyboard.press('ArrowDown');
  for (; at > want; at--) await page.keyboard.press('ArrowUp');
  assert.equal(await q.getByLabel(text, { exact: true }).isChecked(), true, `answer ${text} chosen by keyboard`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.matches('#question button[type=submit]')), true);
  await page.keyboard.press('Enter');
}

test('a briefing from the instructor signing in to the instructor signing out', { timeout: 180_000 }, async () => {
  const ictx = await newContext(app.browser, laptop);
  const ipage = await newPage(ictx);

  await openLanding(ipage);
  assert.equal(await ipage.getAttribute('html', 'lang'), 'de');
  await screenshot(ipage, 'road-01-landing');
  await instructorSignIn(ipage);
  await ipage.locator('#table').waitFor();
  await assertFocusIn(ipage, '#table');
  assert.equal(await ipage.locator('#rows tr.empty').count(), 1, 'an empty table says so');
  await screenshot(ipage, 'road-02-table-empty');

  await openNewBriefing(ipage);
  assert.equal(await ipage.getAttribute('#briefing', 'data-counter'), '0');
  // Today and now are offered, and stay editable.
  assert.match(await ipage.inputValue('#briefing [name=date]'), /^\d{4}-\d{2}-\d{2}$/);
  assert.match(await ipage.inputValue('#briefing [name=time]'), /^\d{2}:\d{2}$/);
  const codeA = await addParticipant(ipage);
  await assertFocusIn(ipage, `#participants [data-code="${codeA}"]`);
  const codeB = await addParticipant(ipage);
  assert.match(codeA, /^1-[0-9a-f]{4}$/);
  assert.match(codeB, /^2-[0-9a-f]{4}$/);
  // Each piece shows its code and a QR code of the code's own link, whose long token signs
  // the phone in without typing.
  const links = new Set();
  for (const code of [codeA, codeB]) {
    const piece = ipage.locator(`#participants [data-code="${code}"]`);
    assert.equal((await piece.locator('.code').innerText()).trim(), code);
    const url = await piece.locator('.qr').getAttribute('data-url');
    assert.match(url, new RegExp(`^${base}/join/[0-9a-f]{32}$`));
    assert.equal(await piece.locator('.qr svg path').count(), 1);
    assert.equal(await decodeQr(ipage, `#participants [data-code="${code}"] .qr svg`), url);
    links.add(url);
  }
  assert.equal(links.size, 2, 'each code has a link of its own');
  // Opened on 127.0.0.1: phones need the machine's network address.
  assert.equal(await ipage.locator('#loopback-note').isVisible(), true);
  await screenshot(ipage, 'road-03-briefing-two-codes');

  // Participant A types the code on a phone.
  const actx = await newContext(app.browser, phone);
  const apage = await newPage(actx);
  await openLanding(apage);
  await participantSignIn(apage, codeA);
  await apage.locator('#participant-form[data-participant="1"]').waitFor();
  await assertFocusIn(apage, '#main');
  await screenshot(apage, 'road-04-participant-names');
  // A double tap on the name form must not break the quiz.
  const n = '1';
  await apage.fill(`input[name="participant-first-${n}"]`, 'Anna');
  await apage.fill(`input[name="participant-last-${n}"]`, 'Meier');
  await apage.fill(`input[name="participant-company-${n}"]`, 'Bau AG');
  await apage.dblclick('#participant-form button[type=submit]');
  await apage.locator('#question[data-index="0"]').waitFor();
  await screenshot(apage, 'road-05-question');
  await quiz(apage, 'road-06-participant-a');

  // Participant B opens the QR code's link: signed in at once, on the phone's own page.
  const bctx = await newContext(app.browser, phone);
  const bpage = await newPage(bctx);
  const link = await ipage.locator(`[data-code="${codeB}"] .qr`).getAttribute('data-url');
  await bpage.goto(link);
  await bpage.locator('#participant-form[data-participant="2"]').waitFor();
  assert.equal(await bpage.evaluate(() => location.pathname), '/', 'the link leaves the address bar');
  await screenshot(bpage, 'road-07-names-from-qr');
  // Participant B goes on with the keyboard alone, from the first field.
  await bpage.locator('[name=participant-first-2]').focus();
  for (const [i, value] of ['Bernd', 'Schulz', 'Elektro Nord'].entries()) {
    if (i > 0) await bpage.keyboard.press('Tab');
    await bpage.keyboard.type(value);
  }
  assert.equal(await bpage.inputValue('[name=participant-company-2]'), 'Elektro Nord');
  await bpage.keyboard.press('Enter');
  await quiz(bpage, null, answerByKeyboard);

  // The instructor records the briefing.
  await fillBriefing(ipage, { first: 'Ines', last: 'Keller', date: '2026-12-20', time: '09:30', state: 'Bayern', location: 'Halle 3' }, {
    1: ['Anna', 'Meier', 'Bau AG'],
    2: ['Bernd', 'Schulz', 'Elektro Nord'],
  });
  await ipage.click('#save');
  await ipage.locator('#table').waitFor();
  await assertFocusIn(ipage, '#main');
  const rows = ipage.locator('#rows tr[data-id]');
  assert.equal(await rows.count(), 2);
  // Newest first: Bernd's row was written after Anna's.
  assert.match(await rows.nth(0).innerText(), /Bernd[\s\S]*Schulz[\s\S]*Elektro Nord/);
  assert.match(await rows.nth(1).innerText(), /Anna[\s\S]*Meier[\s\S]*Bau AG/);
  assert.match(await rows.nth(0).innerText(), /Ines[\s\S]*Keller[\s\S]*20.12.2026[\s\S]*09:30[\s\S]*Bayern[\s\S]*Halle 3/);
  assert.equal((await ipage.locator('#row-count').innerText()).trim(), '2 Einträge');
  assert.equal(sql('SELECT COUNT(*) FROM quendral.quendral').trim(), '2');
  assert.match(app.server.log(), /&\{\{Ines Keller\} 2026-12-20 09:30 Bayern Halle 3 \[\{1 \{Anna Meier\} Bau AG \[\]\} \{2 \{Bernd Schulz\} Elektro Nord \[\]\}\]\}/);
  await screenshot(ipage, 'road-08-table-after-submit');

  // Searching narrows as one types, and the count follows.
  await ipage.locator('#search').pressSequentially('meie', { delay: 40 });
  await ipage.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 1);
  assert.match(await rows.nth(0).innerText(), /Anna/);
  assert.equal((await ipage.locator('#row-count').innerText()).trim(), '1 Eintrag');
  assert.equal(await ipage.evaluate(() => document.activeElement.id), 'search', 'typing keeps the focus in the field');
  await screenshot(ipage, 'road-09-search');
  await ipage.fill('#search', 'niemand-heisst-so');
  await ipage.locator('#rows tr.empty').waitFor();
  assert.equal((await ipage.locator('#row-count').innerText()).trim(), '0 Einträge');

  // Signing out leaves the landing page, and the session no longer opens the table.
  await ipage.click('#logout');
  await ipage.locator('#sign-in').waitFor();
  assert.equal(await ipage.locator('#table').count(), 0);
  const after = await ipage.evaluate(async () => {
    const r = await fetch('/search/', { method: 'POST', body: new URLSearchParams({ search: '' }) });
    return r.text();
  });
  assert.match(after, /id="sign-in"/);
  assert.doesNotMatch(after, /data-id=/);
  await screenshot(ipage, 'road-10-signed-out');

  for (const p of [ipage, apage, bpage]) assert.deepEqual(p.problems, []);
  for (const c of [ictx, actx, bctx]) assert.deepEqual(c.foreignRequests, [], 'no request leaves the server');
  await Promise.all([ictx.close(), actx.close(), bctx.close()]);
});

test('without JavaScript a participant still signs in and finishes the quiz', { timeout: 120_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const ictx = ipage.context();
  const code = await addParticipant(ipage);

  const ctx = await newContext(app.browser, { ...phone, javaScriptEnabled: false });
  const page = await newPage(ctx);
  await page.goto(base + '/');
  await page.fill('#login', code);
  await Promise.all([page.waitForNavigation(), page.click('#sign-in button[type=submit]')]);
  const n = await page.getAttribute('#participant-form', 'data-participant');
  assert.equal(n, code.split('-')[0]);
  await page.fill(`[name=participant-first-${n}]`, 'Olga');
  await page.fill(`[name=participant-last-${n}]`, 'Petrova');
  await page.fill(`[name=participant-company-${n}]`, 'Logistik Ost');
  await Promise.all([page.waitForNavigation(), page.click('#participant-form button[type=submit]')]);
  const choose = async (index, text) => {
    const q = page.locator(`#question[data-index="${index}"]`);
    await q.getByLabel(text, { exact: true }).check();
    await Promise.all([page.waitForNavigation(), q.locator('button[type=submit]').click()]);
  };
  await choose(0, '4');
  await choose(1, rightAnswers[1]);
  await choose(2, rightAnswers[2]);
  assert.equal(await page.locator('.result-retry').isVisible(), true);
  assert.equal(await page.locator('#question[data-index="0"]').count(), 1);
  await screenshot(page, 'road-11-no-script-wrong-round');
  for (let i = 0; i < 3; i++) await choose(i, rightAnswers[i]);
  assert.equal(await page.locator('.result-done').isVisible(), true);
  await screenshot(page, 'road-12-no-script-results');
  await Promise.all([ictx.close(), ctx.close()]);
});
