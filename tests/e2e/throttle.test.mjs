// A phone that keeps typing wrong codes is slowed down: after ten, the sign-in area says
// to wait a minute instead of checking the code, and a reload keeps the page usable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, phone, screenshot, openLanding,
  participantSignIn,
} from './fixture.mjs';

const app = serverAndBrowser();

test('the eleventh wrong code in a minute is answered with a request to wait', async () => {
  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  await openLanding(page);
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => document.querySelectorAll('#sign-in').forEach((f) => { f.dataset.stale = '1'; }));
    await participantSignIn(page, `9-00${i}x`);
    await page.locator('#sign-in:not([data-stale]) [data-refused="participant"]:visible').waitFor();
    assert.equal(await page.locator('[data-throttled]').count(), 0, `try ${i + 1} is checked`);
  }
  await participantSignIn(page, '9-0000');
  const note = page.locator('[data-throttled]');
  await note.waitFor();
  assert.equal((await note.innerText()).trim(), 'Zu viele Versuche – bitte eine Minute warten');
  assert.equal(await page.locator('[data-refused="participant"]:visible').count(), 0, 'no refusal of a code that was not checked');
  assert.equal(await page.inputValue('#login'), '9-0000', 'what was typed stays for the next try');
  await screenshot(page, 'throttle-01-phone-wait');
  await page.reload();
  await page.locator('#sign-in').waitFor();
  await ctx.close();
});
