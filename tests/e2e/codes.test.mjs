// Wrong codes typed for one briefing: the instructor's page says so while they come in,
// with a button that pauses typed codes of that briefing; a phone typing one meanwhile is
// told in its language that its code stays valid, and signs in with it once resumed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, phone, screenshot, openLanding,
  participantSignIn, instructorAtNewBriefing, addParticipant,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

const warning = 'ungewöhnlich viele falsche Codes in der letzten Minute';

test('the briefing page warns of many wrong codes, pauses typed codes and resumes them', { timeout: 120_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const code = await addParticipant(ipage);
  const number = code.split('-')[0];
  assert.equal(await ipage.locator('#code-budget').isVisible(), false, 'nothing to say yet');

  // Eight wrong codes for its number, each checked and refused.
  const gctx = await newContext(app.browser, phone);
  const guesser = await newPage(gctx);
  await openLanding(guesser);
  for (let i = 0; i < 8; i++) {
    await guesser.evaluate(() => document.querySelectorAll('#sign-in').forEach((f) => { f.dataset.stale = '1'; }));
    await participantSignIn(guesser, `${number}-zz${i}`);
    await guesser.locator('#sign-in:not([data-stale]) [data-refused="participant"]:visible').waitFor();
  }

  // The page follows the roster: the warning comes without a reload.
  const note = ipage.locator('#code-budget .code-warning');
  await note.waitFor();
  assert.equal((await note.innerText()).replace(/^!\s*/, '').trim(), warning);
  await ipage.locator('#code-budget').scrollIntoViewIfNeeded();
  await screenshot(ipage, 'codes-01-warning-1280');

  await ipage.click('#pause-sign-in');
  await ipage.locator('#resume-sign-in').waitFor();
  assert.match(await ipage.locator('#code-budget').innerText(), /angehalten/);
  await screenshot(ipage, 'codes-02-paused-1280');
  // Kept on the server: a reload shows the pause again.
  await ipage.reload();
  await ipage.locator('#resume-sign-in').waitFor();

  // A Polish phone types the right code: held, in Polish, the code left in the field.
  const pctx = await newContext(app.browser, { ...phone, locale: 'pl-PL' });
  const ppage = await newPage(pctx);
  await openLanding(ppage);
  await participantSignIn(ppage, code);
  const held = ppage.locator('[data-held="paused"]');
  await held.waitFor();
  assert.match(await held.innerText(), /Logowanie kodem jest teraz wstrzymane dla tego szkolenia/);
  assert.equal(await ppage.locator('[data-refused="participant"]:visible').count(), 0, 'no refusal of a code that was not checked');
  assert.equal(await ppage.inputValue('#login'), code, 'the code stays for the next try');
  await screenshot(ppage, 'codes-03-phone-paused-360');

  await ipage.click('#resume-sign-in');
  await ipage.locator('#pause-sign-in').waitFor();
  assert.equal(await ipage.locator('#resume-sign-in').count(), 0);
  await screenshot(ipage, 'codes-04-resumed-1280');

  // The same code, kept, signs in now.
  await ppage.click('#sign-in button[type=submit]');
  await ppage.locator(`#participant-form[data-participant="${number}"]`).waitFor();
  await ipage.locator(`#participant-${number}[data-stage="signed-in"]`).waitFor();
  for (const p of [ipage, guesser, ppage]) assert.deepEqual(p.problems, []);
  await gctx.close();
  await pctx.close();
  await ipage.context().close();
});
