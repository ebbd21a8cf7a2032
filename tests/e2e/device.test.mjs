// "Neues Gerät": a participant who changed phone mid-quiz gets a fresh code for the same
// number; the new phone takes over names and progress, the old phone's next page says it
// was moved, and neither the old code nor a used fresh code signs anyone in again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, phone, screenshot, openLanding, participantSignIn,
  instructorAtNewBriefing, addParticipant, enterNames, answer, rightAnswers,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

async function stageOf(ipage, n) {
  return ipage.getAttribute(`#participant-${n}`, 'data-stage');
}

test('a participant moved to a new phone mid-quiz goes on there; the old phone is told', { timeout: 120_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const code = await addParticipant(ipage);
  const n = code.split('-')[0];
  const line = ipage.locator(`#participant-${n}`);
  // No phone has signed in yet: there is nothing to move.
  assert.equal(await line.locator('button.new-device').isVisible(), false);

  const old = await newPage(await newContext(app.browser, phone));
  await openLanding(old);
  await participantSignIn(old, code);
  await enterNames(old, 'Jana', 'Nowak', 'Bau GmbH');
  await answer(old, 0, rightAnswers[0]);
  await old.locator('#question[data-index="1"]').waitFor();
  await ipage.waitForFunction((sel) => document.querySelector(sel)?.getAttribute('data-stage') === 'question', `#participant-${n}`);

  // A fresh code for the same number, open in its line with its QR code.
  ipage.once('dialog', (d) => d.accept());
  await line.locator('button.new-device').click();
  await ipage.waitForFunction(([sel, was]) => {
    const el = document.querySelector(sel);
    return el && el.getAttribute('data-code') !== was && el.querySelector('.qr svg');
  }, [`#participant-${n}`, code]);
  const fresh = await line.getAttribute('data-code');
  assert.match(fresh, /^\d+-[0-9a-f]{4}$/);
  assert.equal(fresh.split('-')[0], n, 'the number before the hyphen stays');
  assert.notEqual(fresh, code);
  assert.equal(await line.locator('details.code-box').evaluate((d) => d.open), true);
  assert.equal((await line.locator('.code').innerText()).trim(), fresh);
  await ipage.screenshot({ path: 'tests/e2e/screenshots/device-01-fresh-code-1280.png' });
  // Until the fresh code is used, the old phone is still the participant.
  assert.equal(await old.locator('#question[data-index="1"]').count(), 1);

  // The new phone (another browser) signs in with it and is at the question the old one was at.
  const newer = await newPage(await newContext(app.browser, phone));
  await openLanding(newer);
  await participantSignIn(newer, fresh);
  await newer.locator('#question[data-index="1"]').waitFor();
  assert.equal(await newer.getAttribute('#question', 'data-participant'), n);
  // Its line folds the fresh code away; names and stage stay.
  await ipage.waitForFunction((sel) => !document.querySelector(sel).hasAttribute('data-moving'), `#participant-${n}`);
  assert.equal(await line.locator('details.code-box').evaluate((d) => d.open), false);
  assert.equal(await ipage.inputValue(`[name=participant-last-${n}]`), 'Nowak');
  assert.equal(await stageOf(ipage, n), 'question');

  // The old phone's next page says it was moved, and a reload keeps saying it.
  await answer(old, 1, rightAnswers[1]);
  await old.locator('#moved').waitFor();
  assert.match(await old.locator('#moved h1').innerText(), /^Auf ein anderes Gerät umgezogen$/);
  await old.reload();
  await old.locator('#moved').waitFor();
  await screenshot(old, 'device-02-moved-360');
  await old.emulateMedia({ colorScheme: 'dark' });
  await screenshot(old, 'device-02-moved-360-dark');

  // Neither the first code nor the used fresh code signs anyone in.
  const third = await newPage(await newContext(app.browser, phone));
  for (const tried of [code, fresh]) {
    await openLanding(third);
    await participantSignIn(third, tried);
    await third.locator('#sign-in [data-refused="participant"]').waitFor();
  }

  // The new phone finishes the quiz it took over: one round, passed.
  await answer(newer, 1, rightAnswers[1]);
  await answer(newer, 2, rightAnswers[2]);
  await newer.locator('.result-done').waitFor();
  await ipage.waitForFunction((sel) => document.querySelector(sel)?.getAttribute('data-stage') === 'passed', `#participant-${n}`);
  assert.match(await line.locator('.stage').innerText(), /^Bestanden nach 1 Runde$/);

  for (const p of [ipage, old, newer, third]) assert.deepEqual(p.problems, []);
  await Promise.all([ipage, old, newer, third].map((p) => p.context().close()));
});
