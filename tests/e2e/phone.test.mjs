// The participant's phone keeps its quiz: a reload, Back and Forward, a new tab bring it
// back to the step it was at; no other device can touch it; one phone can be handed on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, laptop, screenshot,
  assertFocusIn, openLanding, instructorSignIn, openNewBriefing, addParticipant,
  participantSignIn, enterNames, answer, rightAnswers,
  instructorAtNewBriefing,
} from './fixture.mjs';

let ipage;
const app = serverAndBrowser({
  async setUp({ browser }) {
    ipage = await instructorAtNewBriefing(browser);
  },
});

async function signedInPhone(code) {
  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  await openLanding(page);
  await participantSignIn(page, code);
  await page.locator('#participant-form').waitFor();
  return { ctx, page };
}

// The text of the answer chosen on the question shown, null when none is.
async function chosenText(page) {
  return page.locator('#question input[type=radio]').evaluateAll((rs) => {
    const r = rs.find((x) => x.checked);
    return r ? r.closest('label').innerText.trim() : null;
  });
}

test('reload, Back and Forward and a new tab come back to the step the quiz is at', { timeout: 120_000 }, async () => {
  const code = await addParticipant(ipage);
  const { ctx, page } = await signedInPhone(code);
  const cookies = await ctx.cookies();
  const cookie = cookies.find((c) => c.name === 'participant');
  assert.ok(cookie, 'the sign-in hands the phone a participant cookie');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');
  assert.equal(cookie.path, '/');
  assert.match(cookie.value, /^[0-9a-f]{64}$/);

  // The name form, with what was typed and not sent yet.
  const n = await page.getAttribute('#participant-form', 'data-participant');
  await page.fill(`input[name="participant-first-${n}"]`, 'Jana');
  await page.fill(`input[name="participant-last-${n}"]`, 'Nowak');
  await page.reload();
  await page.locator('#participant-form').waitFor();
  assert.equal(await page.inputValue(`input[name="participant-first-${n}"]`), 'Jana');
  assert.equal(await page.inputValue(`input[name="participant-last-${n}"]`), 'Nowak');
  assert.equal(await page.locator('#sign-in').count(), 0, 'not the sign-in area');
  await page.locator('.other-code a').waitFor();
  await screenshot(page, 'phone-01-names-after-reload');

  await enterNames(page, 'Jana', 'Nowak', 'Bau GmbH');
  await answer(page, 0, rightAnswers[0]);
  // Question 2, an answer chosen but not sent: a reload keeps both.
  const q = page.locator('#question[data-index="1"]');
  await q.getByLabel('1', { exact: true }).check();
  await page.reload();
  await page.locator('#question[data-index="1"]').waitFor();
  assert.equal(await chosenText(page), '1', 'the last choice is still chosen');
  assert.match(await page.locator('.step').innerText(), /Frage 2/);
  await screenshot(page, 'phone-02-question-2-after-reload');

  // Back leaves the page, Forward comes back to the same question.
  await page.goBack();
  await page.goForward();
  await page.locator('#question[data-index="1"]').waitFor();
  assert.equal(await chosenText(page), '1');

  // A new tab of the same browser opens at the quiz too.
  const tab = await newPage(ctx);
  await tab.goto(base + '/');
  await tab.locator('#question[data-index="1"]').waitFor();
  await tab.close();

  // A wrong round: the retry comes back as it was, the earlier choice preselected.
  await answer(page, 1, rightAnswers[1]);
  await answer(page, 2, '1');
  await page.locator('.result-retry').waitFor();
  await page.reload();
  await page.locator('#question[data-index="0"]').waitFor();
  assert.equal(await page.locator('.result-retry').isVisible(), true);
  assert.equal(await chosenText(page), rightAnswers[0]);

  for (let i = 0; i < 3; i++) await answer(page, i, rightAnswers[i]);
  await page.locator('.result-done').waitFor();
  await page.reload();
  await page.locator('.result-done').waitFor();
  assert.equal(await page.locator('#question').count(), 0);
  await screenshot(page, 'phone-03-passed-after-reload');
  assert.deepEqual(page.problems, []);
  await ctx.close();
});

test('another device posting to a participant\'s routes gets the landing page and changes nothing', { timeout: 60_000 }, async () => {
  const code = await addParticipant(ipage);
  const { ctx, page } = await signedInPhone(code);
  const n = await page.getAttribute('#participant-form', 'data-participant');
  await enterNames(page, 'Ali', 'Demir', 'Stahl AG');
  await answer(page, 0, rightAnswers[0]);
  await page.locator('#question[data-index="1"]').waitFor();

  const other = await newContext(app.browser, phone);
  const forged = [
    [`/display-question-${n}-0/`, { [`participant-first-${n}`]: 'Eve' }],
    [`/display-question-${n}-1/`, { answer: '3' }],
    [`/display-question-${n}-2/`, { answer: '1' }],
    [`/display-question-${n}-3/`, { answer: '3' }],
    [`/display-question-${n}-2/`, {}],
  ];
  for (const headers of [{}, { Cookie: `participant=${'0'.repeat(64)}` }]) {
    for (const [route, form] of forged) {
      const r = await other.request.post(base + route, { form, headers });
      assert.equal(r.status(), 200, route);
      const body = await r.text();
      assert.match(body, /id="sign-in"/, `${route} answers with the landing page`);
      assert.doesNotMatch(body, /id="question"|id="results"/, route);
    }
  }
  // The same routes through the other phone's browser, as a page.
  const opage = await newPage(other);
  await opage.goto(base + `/display-question-${n}-1/`);
  await opage.locator('#sign-in').waitFor();
  await other.close();

  // The participant's quiz is as it was: still at question 2, and the first answer still
  // right, so sending the other two right passes.
  await page.reload();
  await page.locator('#question[data-index="1"]').waitFor();
  await answer(page, 1, rightAnswers[1]);
  await answer(page, 2, rightAnswers[2]);
  await page.locator('.result-done').waitFor();
  assert.deepEqual(page.problems, []);
  await ctx.close();
});

test('a code typed with blanks around it is taken; a refused one says what to do', { timeout: 60_000 }, async () => {
  const code = await addParticipant(ipage);
  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  await openLanding(page);
  await participantSignIn(page, code + '9');
  const note = page.locator('#sign-in [data-refused="participant"]');
  await note.waitFor();
  assert.match(await note.innerText(), /Code prüfen oder beim Unterweisenden einen neuen holen/);
  await assertFocusIn(page, '#sign-in');
  await screenshot(page, 'phone-04-refused');
  await page.fill('#sign-in input[name=login]', ` ${code} `);
  await page.press('#sign-in input[name=login]', 'Enter');
  await page.locator('#participant-form').waitFor();
  await ctx.close();
});

test('one phone, two people: a second code makes it the next participant', { timeout: 60_000 }, async () => {
  const first = await addParticipant(ipage);
  const second = await addParticipant(ipage);
  const { ctx, page } = await signedInPhone(first);
  const n1 = await page.getAttribute('#participant-form', 'data-participant');
  await enterNames(page, 'Olga', 'Koval', 'Dach KG');
  await answer(page, 0, rightAnswers[0]);
  await page.reload();
  await page.locator('#question[data-index="1"]').waitFor();

  await page.click('.other-code a');
  await page.locator('#sign-in').waitFor();
  assert.equal(await page.locator('#sign-in [data-refused="participant"]').isVisible(), false,
    'asking for the sign-in area is no refusal');
  await assertFocusIn(page, '#main');
  await participantSignIn(page, second);
  await page.locator('#participant-form').waitFor();
  const n2 = await page.getAttribute('#participant-form', 'data-participant');
  assert.notEqual(n2, n1);
  await page.reload();
  await page.locator(`#participant-form[data-participant="${n2}"]`).waitFor();
  // The first participant's routes are no longer this phone's.
  const r = await ctx.request.post(base + `/display-question-${n1}-2/`, { form: { answer: '1' } });
  const body = await r.text();
  assert.doesNotMatch(body, new RegExp(`data-participant="${n1}"`));
  assert.match(body, new RegExp(`data-participant="${n2}"`), 'this phone\'s own step, as at any other path');
  await ctx.close();
});

test('a scanned code on a phone that holds a participant opens the sign-in with it', { timeout: 60_000 }, async () => {
  const first = await addParticipant(ipage);
  const second = await addParticipant(ipage);
  const { ctx, page } = await signedInPhone(first);
  await page.goto(base + '/#login=' + encodeURIComponent(second));
  await page.locator('#sign-in').waitFor();
  await page.waitForFunction((c) => document.querySelector('#sign-in input[name=login]')?.value === c, second);
  await page.click('#sign-in button[type=submit]');
  await page.locator('#participant-form').waitFor();
  assert.deepEqual(page.problems, []);
  await ctx.close();
});
