// What the pages do when someone is turned away: a used code, a code in the wrong letter
// case, a wrong instructor password, an instructor page opened without signing in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, laptop, screenshot,
  assertFocusIn, openLanding, instructorSignIn, addParticipant,
  participantSignIn, sql,
  instructorAtNewBriefing, sumsUnlessChosen,
} from './fixture.mjs';

// Each test signs its instructor in for itself, so any one of them runs alone.
const app = serverAndBrowser();

// Marks the sign-in area on screen, so a wait finds the one the next answer brings.
async function markStale(page) {
  await page.evaluate(() => document.querySelectorAll('#sign-in').forEach((f) => { f.dataset.stale = '1'; }));
}

async function refusedParticipant(page) {
  await page.locator('#sign-in:not([data-stale]) [data-refused="participant"]').waitFor();
  assert.equal(await page.locator('#participant-form').count(), 0);
  await assertFocusIn(page, '#sign-in');
}

test('an instructor page opened without signing in shows the sign-in area and changes nothing', async () => {
  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  for (const route of ['/new-briefing/', '/add-participant/', '/search/', '/submit-form/', '/internal-login/']) {
    await page.goto(base + route);
    await page.locator('#sign-in').waitFor();
    await page.locator('#instructor-sign-in').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#briefing, #table, [data-code], tr[data-id]').count(), 0, route);
  }
  await screenshot(page, 'refusals-01-instructor-route-without-session');
  assert.equal(sql('SELECT COUNT(*) FROM quendral.quendral').trim(), '0');
  await ctx.close();

  // No code was issued by the refused "/add-participant/": the first one is number 1.
  const ipage = await instructorAtNewBriefing(app.browser);
  assert.equal(await ipage.getAttribute('#briefing', 'data-counter'), '0');
  await ipage.context().close();
});

test('a wrong instructor password is refused and says so', async () => {
  const ctx = await newContext(app.browser, laptop);
  const page = await newPage(ctx);
  await openLanding(page);
  await instructorSignIn(page, 'Zz-nicht-richtig-42');
  await page.locator('#instructor-sign-in [data-refused="instructor"]').waitFor();
  assert.equal(await page.locator('#table').count(), 0);
  await assertFocusIn(page, '#instructor-sign-in');
  assert.doesNotMatch(await page.content(), /Zz-nicht-richtig-42/, 'the password is not shown back');
  await screenshot(page, 'refusals-02-wrong-password');
  // The refused sign-in left no session behind.
  const body = await page.evaluate(async () => (await fetch('/new-briefing/', { method: 'POST' })).text());
  assert.doesNotMatch(body, /id="briefing"/);
  await ctx.close();
});

test('a code is good for one sign-in only', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const code = await addParticipant(ipage);
  const first = await newPage(await newContext(app.browser, phone));
  await openLanding(first);
  await participantSignIn(first, code);
  await first.locator('#participant-form').waitFor();

  const second = await newPage(await newContext(app.browser, phone));
  await openLanding(second);
  await markStale(second);
  await participantSignIn(second, code);
  await refusedParticipant(second);
  // The typed code stays in the field to correct it.
  assert.equal(await second.inputValue('#login'), code);
  await screenshot(second, 'refusals-03-used-code');
  await Promise.all([ipage, first, second].map((p) => p.context().close()));
});

test('a code in the wrong letter case is refused and does not use up the right one', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  // Suffixes are random hex; add participants until one has a letter to change.
  let code = '';
  for (let i = 0; i < 20 && !/[a-f]/.test(code); i++) code = await addParticipant(ipage);
  assert.match(code, /[a-f]/, 'no code with a letter in 20 tries');
  const page = await newPage(await newContext(app.browser, phone));
  await openLanding(page);
  await markStale(page);
  await participantSignIn(page, code.toUpperCase());
  await refusedParticipant(page);
  await screenshot(page, 'refusals-04-wrong-case');
  await page.fill('#login', code);
  await page.click('#sign-in button[type=submit]');
  await page.locator('#participant-form').waitFor();
  await Promise.all([ipage, page].map((p) => p.context().close()));
});

test('a wrong code typed on a phone shows the sign-in area again', async () => {
  const page = await newPage(await newContext(app.browser, phone));
  await openLanding(page);
  for (const wrong of ['', '999-ffff', '1-', 'abc']) {
    await page.fill('#login', wrong);
    if (wrong === '') {
      // The browser asks for the field before anything is sent.
      await page.click('#sign-in button[type=submit]');
      assert.equal(await page.locator('#login').evaluate((el) => el.validity.valueMissing), true);
      continue;
    }
    await markStale(page);
    await page.click('#sign-in button[type=submit]');
    await refusedParticipant(page);
  }
  assert.deepEqual(page.problems, []);
});

test('a double tap on adding a participant issues one code', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  await sumsUnlessChosen(ipage);
  const before = await ipage.locator('#participants [data-code]').count();
  await ipage.dblclick('#add-participant');
  await ipage.locator('#participants [data-code]').nth(before).waitFor();
  // Let a second answer arrive if one was sent.
  await ipage.waitForLoadState('networkidle');
  assert.equal(await ipage.locator('#participants [data-code]').count(), before + 1);
  assert.equal(await ipage.locator('#add-participant').isEnabled(), true, 'the button works again afterwards');
  await ipage.context().close();
});

test('an instructor whose session ended gets the sign-in area in place of the page', async () => {
  const page = await instructorAtNewBriefing(app.browser);
  const ctx = page.context();
  await ctx.clearCookies();
  await page.click('#add-participant');
  // Asked from the instructor's own page, the area says the session has ended.
  await page.locator('#main > .view-sign-in [data-refused="ended"]').waitFor();
  assert.equal(await page.locator('#participants, [data-code]').count(), 0, 'the sign-in area is not put into the form');
  assert.equal(await page.locator('#instructor-area').evaluate((d) => d.open), true);
  await assertFocusIn(page, '#instructor-sign-in');
  await screenshot(page, 'refusals-05-session-ended');
  await ctx.close();
});
