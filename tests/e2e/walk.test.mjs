// The phone's walk at its edges: the notice after a wrong round is read first and names
// the questions, the answer button is on the first screen, the bar stays one line in
// every language, phones load no script they do not use, a refused code says why without
// the page script too, and after saving every phone of the briefing says it is stored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, screenshot,
  openLanding, addParticipant, participantSignIn, enterNames, answer, rightAnswers,
  instructorAtNewBriefing, fillBriefing, sql, openNewBriefing, kept,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

const dark = { colorScheme: 'dark' };

// A phone signed in with the code, names entered, at question 1.
async function phoneAtQuestions(code, options = {}) {
  const ctx = await newContext(app.browser, { ...phone, ...options });
  const page = await newPage(ctx);
  await openLanding(page);
  await participantSignIn(page, code);
  await enterNames(page, 'Jana', 'Nowak', 'Bau GmbH');
  return { ctx, page };
}

test('after a wrong round the notice is on screen from its headline, focused, and names the questions', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  for (const [scheme, options] of [['light', {}], ['dark', dark]]) {
    const { ctx, page } = await phoneAtQuestions(await addParticipant(ipage), options);
    // On the first screen of a 360 x 740 phone: four short answers and the button.
    const button = await page.locator('#question button[type=submit]').boundingBox();
    assert.ok(button.y + button.height <= 740, `"Antwort senden" ends at ${button.y + button.height} px`);
    await screenshot(page, `walk-01-question-360-${scheme}`);

    // Scrolled to the button, as a thumb would, then a round with questions 1 and 3 wrong.
    await answer(page, 0, '1');
    await answer(page, 1, rightAnswers[1]);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await answer(page, 2, '1');
    const notice = page.locator('.result-retry');
    await notice.waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains('result-retry'));
    const headline = await notice.locator('h2').boundingBox();
    assert.ok(headline.y >= 0 && headline.y + headline.height <= 740, `the headline is at ${headline.y} px`);
    assert.match(await notice.innerText(), /Noch nicht richtig waren die Fragen 1, 3\./);
    assert.doesNotMatch(await notice.innerText(), /Antwort/, 'the numbers, not the answers');
    await screenshot(page, `walk-02-retry-360-${scheme}`);
    // Read and tabbed in the order shown: from the notice, Tab reaches the answers.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.matches('#question input[type=radio]')), true);

    // The same notice after a reload, from the server's memory of the round.
    await page.reload();
    await notice.waitFor();
    assert.match(await notice.innerText(), /Fragen 1, 3\./);

    // One question wrong is named in the singular.
    await answer(page, 0, rightAnswers[0]);
    await answer(page, 1, '1');
    await answer(page, 2, rightAnswers[2]);
    await page.waitForFunction(() => /Noch nicht richtig war Frage 2\./.test(document.querySelector('.result-retry')?.innerText || ''));
    assert.deepEqual(page.problems, []);
    await ctx.close();
  }
});

test('the bar stays one line at 360 px in every language, and phones load no QR library', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const instructorScripts = [];
  ipage.on('request', (r) => { if (r.resourceType() === 'script') instructorScripts.push(new URL(r.url()).pathname); });
  const code = await addParticipant(ipage);
  await ipage.locator('#participants .qr svg').first().waitFor();
  assert.ok(instructorScripts.includes('/static/vendor/qrcode.js'), 'the briefing page draws its codes');

  for (const lang of ['de', 'en', 'pl', 'tr', 'ro', 'uk', 'ar']) {
    const ctx = await newContext(app.browser, { ...phone, locale: lang });
    const page = await newPage(ctx);
    const scripts = [];
    page.on('request', (r) => { if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname); });
    await openLanding(page);
    const [brand, link] = await Promise.all([page.locator('.bar .brand').boundingBox(), page.locator('.bar .language-link').boundingBox()]);
    // One line: the name and the link share a row, and the link is not cut off.
    assert.ok(Math.abs((brand.y + brand.height / 2) - (link.y + link.height / 2)) < 4, `${lang}: the bar wraps`);
    const clipped = await page.locator('.bar .language-link').evaluate((a) => a.scrollWidth > a.clientWidth + 1);
    assert.equal(clipped, false, `${lang}: the language link is cut off`);
    if (lang === 'de') {
      await participantSignIn(page, code);
      await enterNames(page, 'Ali', 'Demir', 'Stahl AG');
      for (let i = 0; i < 3; i++) await answer(page, i, rightAnswers[i]);
      await page.locator('.result-done').waitFor();
    }
    if (lang === 'uk' || lang === 'en') await screenshot(page, `walk-03-bar-360-${lang}`);
    assert.deepEqual(scripts.filter((s) => /qrcode/.test(s)), [], `${lang}: a phone loads the QR library`);
    await ctx.close();
  }
});

test('without the page script a refused code says why, as it does with it', async () => {
  await instructorAtNewBriefing(app.browser);
  const texts = {};
  for (const javaScriptEnabled of [true, false]) {
    const ctx = await newContext(app.browser, { ...phone, javaScriptEnabled });
    const page = await newPage(ctx);
    await page.goto(base + '/');
    await page.fill('#sign-in input[name=login]', '999-beef');
    await page.click('#sign-in button[type=submit]');
    const refused = page.locator('#sign-in [data-refused="participant"]');
    await refused.waitFor();
    texts[javaScriptEnabled] = await refused.innerText();
    if (!javaScriptEnabled) await screenshot(page, 'walk-04-refused-without-script');
    await ctx.close();
  }
  assert.match(texts.false, /Dieser Code wurde nicht angenommen/);
  assert.equal(texts.false, texts.true);

  // A wrong instructor password too.
  const ctx = await newContext(app.browser, { javaScriptEnabled: false });
  const page = await newPage(ctx);
  await page.goto(base + '/');
  await page.click('#instructor-area summary');
  await page.fill('#instructor-sign-in input[name=username]', 'ausbilder');
  await page.fill('#instructor-sign-in input[name=password]', 'falsch-falsch');
  await page.click('#instructor-sign-in button[type=submit]');
  await page.locator('#instructor-sign-in [data-refused="instructor"]').waitFor();
  assert.equal(await page.locator('[data-refused="participant"]').isVisible(), false);
  await screenshot(page, 'walk-04-wrong-password-without-script');
  await ctx.close();
});

test('after saving, each phone of the briefing says it is stored and done', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const codes = [await addParticipant(ipage), await addParticipant(ipage)];
  const done = await phoneAtQuestions(codes[0]);
  for (let i = 0; i < 3; i++) await answer(done.page, i, rightAnswers[i]);
  await done.page.locator('.result-done').waitFor();
  assert.match(await done.page.locator('.result-done').innerText(), /speichert jetzt/);
  // The other phone stops mid-quiz.
  const mid = await phoneAtQuestions(codes[1]);
  await answer(mid.page, 0, rightAnswers[0]);
  await mid.page.locator('#question[data-index="1"]').waitFor();

  await fillBriefing(ipage, {
    first: 'Ines', last: 'Keller', date: '2026-12-21', time: '09:30', state: 'Bayern', location: 'Werk 2',
  }, { 1: ['Jana', 'Nowak', 'Bau GmbH'], 2: ['Jana', 'Nowak', 'Bau GmbH'] });
  ipage.once('dialog', (d) => d.accept());
  await ipage.click('#save');
  await ipage.locator('#table').waitFor();
  assert.equal(sql('SELECT COUNT(*) FROM quendral.quendral').trim(), '2');
  // The record page says what was stored, above the table.
  assert.match(await ipage.locator('#stored').innerText(),
    /^✓ Gespeichert: 2 Teilnehmer, Unterweisung vom 21\.12\.2026, Werk 2$/);
  await screenshot(ipage, 'walk-07-stored-1280');
  await ipage.emulateMedia({ colorScheme: 'dark' });
  await screenshot(ipage, 'walk-07-stored-1280-dark');
  await ipage.emulateMedia({ colorScheme: 'light' });

  // The waiting phone turns to "stored" by itself within a few seconds.
  await done.page.locator('.result-stored').waitFor({ timeout: 8000 });
  assert.match(await done.page.locator('.result-stored').innerText(), /gespeichert/);
  await screenshot(done.page, 'walk-05-phone-stored');
  // The phone mid-quiz says so on its next page, and a reload keeps saying it.
  await answer(mid.page, 1, rightAnswers[1]);
  await mid.page.locator('.result-stored').waitFor();
  await mid.page.reload();
  await mid.page.locator('.result-stored').waitFor();
  assert.equal(await mid.page.locator('#question').count(), 0);
  assert.deepEqual(done.page.problems, []);

  // The next briefing starts with the instructor, the state and the place of this one;
  // the state offers the sixteen as suggestions and stays free text.
  await openNewBriefing(ipage);
  const value = (name) => ipage.inputValue(`#briefing [name=${name}]`);
  assert.equal(await value('instructor-first'), 'Ines');
  assert.equal(await value('instructor-last'), 'Keller');
  assert.equal(await value('state'), 'Bayern');
  assert.equal(await value('location'), 'Werk 2');
  assert.equal(await ipage.locator('#states option').count(), 16);
  assert.equal(await ipage.getAttribute('#briefing [name=state]', 'list'), 'states');
  await screenshot(ipage, 'walk-06-prefilled-1280');
  // What is typed over it stays after a reload: the form is prefilled once.
  await ipage.fill('#briefing [name=location]', 'Halle 7');
  await kept(ipage, { location: 'Halle 7' });
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  assert.equal(await value('location'), 'Halle 7');
  await Promise.all([done.ctx.close(), mid.ctx.close(), ipage.context().close()]);
});
