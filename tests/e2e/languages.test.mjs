// The participant's pages in the phone's language: taken from Accept-Language, changed
// with the switch and remembered; Arabic right to left, mirrored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, laptop, screenshot,
  openLanding, instructorSignIn, openNewBriefing, addParticipant, participantSignIn,
  enterNames, answer, rightAnswers,
  instructorAtNewBriefing,
} from './fixture.mjs';

let ipage;
const app = serverAndBrowser({
  async setUp({ browser }) {
    ipage = await instructorAtNewBriefing(browser);
  },
});

async function langOf(page) {
  return page.evaluate(() => {
    const view = document.querySelector('#main > .view');
    return {
      html: document.documentElement.lang,
      dir: document.documentElement.dir,
      view: view && view.lang,
      viewDir: view && view.dir,
    };
  });
}

async function assertLanguage(page, lang, dir) {
  assert.deepEqual(await langOf(page), { html: lang, dir, view: lang, viewDir: dir });
}

// Every participant step in one language, a screenshot of each.
async function walk(page, lang, dir, texts) {
  const shot = (name) => screenshot(page, `lang-${lang}-${name}`);
  await openLanding(page);
  await assertLanguage(page, lang, dir);
  assert.equal(await page.locator('h1').first().innerText(), texts.signIn);
  await shot('01-sign-in');

  await participantSignIn(page, 'no-such-code');
  const refused = page.locator('#sign-in [data-refused="participant"]');
  await refused.waitFor();
  assert.equal(await refused.innerText(), texts.refused);
  await shot('02-refused');

  await participantSignIn(page, await addParticipant(ipage));
  await page.locator('#participant-form').waitFor();
  await assertLanguage(page, lang, dir);
  assert.equal(await page.locator('h1').innerText(), texts.names);
  await shot('03-names');

  await enterNames(page, 'Anna', 'Nowak', 'Bau');
  await assertLanguage(page, lang, dir);
  assert.equal(await page.locator('.step').innerText(), texts.step);
  await shot('04-question');

  await answer(page, 0, '1');
  await answer(page, 1, rightAnswers[1]);
  await answer(page, 2, rightAnswers[2]);
  await page.locator('.result-retry').waitFor();
  assert.match(await page.locator('.result-retry').innerText(), new RegExp(texts.retry));
  await shot('05-retry');

  // The restored step after a reload is in the same language.
  await page.reload();
  await page.locator('#question[data-index="0"]').waitFor();
  await assertLanguage(page, lang, dir);

  for (let i = 0; i < 3; i++) await answer(page, i, rightAnswers[i]);
  await page.locator('.result-done').waitFor();
  assert.match(await page.locator('.result-done h1').innerText(), new RegExp(texts.done));
  await shot('06-passed');
  assert.deepEqual(page.problems, []);
}

test('a phone set to Polish reads every participant page in Polish', { timeout: 90_000 }, async () => {
  const ctx = await newContext(app.browser, { ...phone, locale: 'pl-PL' });
  const page = await newPage(ctx);
  await walk(page, 'pl', 'ltr', {
    signIn: 'Logowanie',
    refused: 'Ten kod nie został przyjęty. Sprawdź kod albo poproś prowadzącego o nowy.',
    names: 'Twoje dane',
    step: 'Pytanie 1 z 3',
    retry: 'Jeszcze nie wszystko jest poprawne',
    done: 'Gotowe!',
  });
  await ctx.close();
});

test('a phone set to Arabic reads right to left, the layout mirrored', { timeout: 90_000 }, async () => {
  const ctx = await newContext(app.browser, { ...phone, locale: 'ar-EG' });
  const page = await newPage(ctx);
  await walk(page, 'ar', 'rtl', {
    signIn: 'تسجيل الدخول',
    refused: 'لم يُقبل هذا الرمز. تحقّق من الرمز أو اطلب رمزًا جديدًا من المدرّب.',
    names: 'بياناتك',
    step: 'السؤال 1 من 3',
    retry: 'ليست كل الإجابات صحيحة بعد',
    done: 'تمّ',
  });

  // Mirrored: the answers' radio buttons on the right of their text, the notice's bar on
  // its right edge, the text aligned right; the instructor's German area stays left to right.
  const code = await addParticipant(ipage);
  await page.goto(base + '/');
  await page.click('.other-code a');
  await participantSignIn(page, code);
  await enterNames(page, 'Omar', 'Haddad', 'Bau');
  const choice = page.locator('#question label.choice').first();
  const [radio, text] = await Promise.all([
    choice.locator('input').boundingBox(),
    choice.locator('span').boundingBox(),
  ]);
  assert.ok(radio.x > text.x, `radio at ${radio.x} should be right of its text at ${text.x}`);
  const heading = await page.locator('#question legend').evaluate((el) => getComputedStyle(el).direction);
  assert.equal(heading, 'rtl');
  await page.goto(base + '/');
  await page.click('.other-code a');
  await participantSignIn(page, 'no-such-code');
  const note = page.locator('#sign-in [data-refused="participant"]');
  await note.waitFor();
  const bar = await note.evaluate((el) => {
    const s = getComputedStyle(el);
    return { right: s.borderRightWidth, left: s.borderLeftWidth };
  });
  assert.equal(bar.right, '6px');
  assert.equal(bar.left, '0px');
  const instructorDir = await page.locator('#instructor-area').evaluate((el) => getComputedStyle(el).direction);
  assert.equal(instructorDir, 'ltr');
  await ctx.close();
});

test('the switch changes the language, remembers it and keeps the step', { timeout: 90_000 }, async () => {
  const ctx = await newContext(app.browser, { ...phone, locale: 'de-DE' });
  const page = await newPage(ctx);
  await openLanding(page);
  await assertLanguage(page, 'de', 'ltr');
  await participantSignIn(page, await addParticipant(ipage));
  await enterNames(page, 'Ion', 'Popescu', 'Bau');
  await answer(page, 0, rightAnswers[0]);
  await page.locator('#question[data-index="1"]').waitFor();

  // On every participant page, the switch is in the bar above.
  await page.click('.language-link');
  await page.locator('#language').waitFor();
  assert.equal(await page.locator('#language button[aria-current="true"]').innerText(), 'Deutsch');
  const names = await page.locator('#language button').allInnerTexts();
  for (const name of ['Deutsch', 'English', 'Polski', 'Türkçe', 'Română', 'Українська', 'العربية']) {
    assert.ok(names.includes(name), `${name} among ${names}`);
  }
  await screenshot(page, 'lang-switch');
  await page.click('#language button[value="ro"]');
  // Back at the question it was at, now in Romanian.
  await page.locator('#question[data-index="1"]').waitFor();
  await assertLanguage(page, 'ro', 'ltr');
  assert.equal(await page.locator('.step').innerText(), 'Întrebarea 2 din 3');
  const cookie = (await ctx.cookies()).find((c) => c.name === 'lang');
  assert.equal(cookie?.value, 'ro');

  // Remembered over the phone's own language, also on the sign-in area.
  await page.reload();
  await assertLanguage(page, 'ro', 'ltr');
  await page.click('.other-code a');
  await page.locator('#sign-in').waitFor();
  assert.equal(await page.locator('#sign-in').evaluate((f) => f.closest('.view').lang), 'ro');
  assert.deepEqual(page.problems, []);
  await ctx.close();
});

test('the instructor\'s pages stay German whatever the browser reads', { timeout: 60_000 }, async () => {
  const ctx = await newContext(app.browser, { ...laptop, locale: 'en-GB' });
  const page = await newPage(ctx);
  await openLanding(page);
  await assertLanguage(page, 'en', 'ltr');
  await instructorSignIn(page);
  await page.locator('#table').waitFor();
  assert.equal(await page.locator('#main > .view').getAttribute('lang'), 'de');
  assert.equal(await page.locator('.language-link').isVisible(), false);
  await ctx.close();
});
