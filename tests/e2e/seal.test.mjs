// The seal as the instructor meets it in Chromium: a briefing recorded through the form,
// its seal at the foot of the printed sheet and above the table, and "Nachweis prüfen"
// saying the record is unchanged, then naming a name changed behind Quendral's back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, screenshot, openLanding, instructorSignIn,
  openNewBriefing, addParticipant, participantSignIn, enterNames, fillBriefing, axeViolations,
  sql, laptop, phone,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

test('a recorded briefing is sealed, its seal printed and checked', async () => {
  const context = await newContext(app.browser, laptop);
  const page = await newPage(context);
  await openLanding(page);
  await instructorSignIn(page);
  await page.locator('#table').waitFor();
  await openNewBriefing(page);
  // Two participants sign in with their codes (a code never used is never stored).
  const phones = [];
  for (const [first, last, company] of [['Anna', 'Meier', 'Bau AG'], ['Bernd', 'Schulz', 'Elektro Nord']]) {
    const code = await addParticipant(page);
    phones.push(await newContext(app.browser, phone));
    const p = await newPage(phones.at(-1));
    await openLanding(p);
    await participantSignIn(p, code);
    await enterNames(p, first, last, company);
  }
  await fillBriefing(page, { first: 'Ines', last: 'Keller', date: '2026-12-20', time: '09:30', state: 'Bayern', location: 'Halle 3' }, {
    1: ['Anna', 'Meier', 'Bau AG'],
    2: ['Bernd', 'Schulz', 'Elektro Nord'],
  });
  // Saved before the quizzes are done: the page asks first.
  page.once('dialog', (d) => d.accept());
  await page.click('#save');
  await page.locator('#table').waitFor();

  const hash = sql('SELECT hash FROM quendral.briefing_seal WHERE seq = 1').trim();
  assert.match(hash, /^[0-9a-f]{64}$/);
  const label = `Nr. 1 · ${hash.slice(0, 16)}`;
  // The newest seal above the table, and in the sheet link's title.
  await page.waitForFunction((want) => document.querySelector('#latest-seal')?.textContent.includes(want), label);
  assert.equal(await page.getAttribute('#rows a.sheet-link', 'title'), `Siegel ${label}`);
  await screenshot(page, 'seal-01-table');

  // The sheet prints it at its foot.
  const [sheet] = await Promise.all([context.waitForEvent('page'), page.click('#rows a.sheet-link')]);
  await sheet.waitForLoadState();
  assert.equal((await sheet.locator('#sheet-seal').innerText()).trim(), `Siegel: ${label}`);
  assert.deepEqual(await axeViolations(sheet), []);
  await sheet.emulateMedia({ media: 'print' });
  await sheet.setViewportSize({ width: 794, height: 1123 });
  assert.equal(await sheet.locator('#sheet-seal').isVisible(), true);
  await screenshot(sheet, 'seal-02-sheet-print');
  await sheet.close();

  // The check: unchanged, then a name changed as the database's root.
  await page.click('#verify-link');
  await page.locator('#verify').waitFor();
  assert.equal((await page.locator('#verify-summary').innerText()).trim(),
    `✓ Der Nachweis ist unverändert: 1 Unterweisung, 2 Einträge, letztes Siegel ${label}.`);
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'seal-03-verify-intact');
  await page.fill('#siegel', label);
  await Promise.all([page.waitForURL(/siegel=/), page.click('.verify-kept button[type=submit]')]);
  await page.locator('#verify-summary').waitFor();
  assert.match(await page.locator('#verify-summary').innerText(), /Das außen aufbewahrte Siegel stimmt überein/);

  sql("UPDATE quendral.quendral SET participant_last = 'Maier' WHERE participant_first = 'Anna'");
  await page.reload();
  await page.locator('#verify-findings').waitFor();
  assert.match(await page.locator('#verify-summary h2').innerText(), /Der Nachweis wurde verändert: 1 Befund\./);
  assert.match(await page.locator('#verify-findings').innerText(),
    /Unterweisung ab Eintrag 1 \(Siegel Nr\. 1\): Einträge wurden geändert/);
  assert.deepEqual(await axeViolations(page), []);
  await screenshot(page, 'seal-04-verify-changed');
  for (const c of phones) await c.close();
  await context.close();
});
