// A briefing on a topic from catalogues/: the instructor picks "Sicherer Umgang mit
// Leitern", a German and a Polish phone take its five questions, each in its own words,
// retrying until all are right.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, phone, screenshot,
  openLanding, addParticipant, participantSignIn, enterNames,
  settled, instructorAtNewBriefing,
} from './fixture.mjs';

// A server per test: the open briefing, and with it the topic its first code fixed,
// lives in the server.
const app = serverAndBrowser({ perTest: true });

// The right answers' IDs of catalogues/leitern.txt, and the first question in each language.
const right = ['1', '1', '2', '0', '1'];
const firstQuestion = {
  de: 'Wann prüfen Sie eine Leiter auf sichtbare Schäden?',
  pl: 'Kiedy sprawdzasz, czy drabina nie ma widocznych uszkodzeń?',
};

async function choose(page, index, id) {
  const q = page.locator(`#question[data-index="${index}"]`);
  await q.waitFor();
  await settled(page);
  await q.locator(`input[name=answer][value="${id}"]`).check();
  await q.locator('button[type=submit]').click();
}

test('phones of a ladder briefing take its five questions in their own language', { timeout: 120_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const ictx = ipage.context();

  const choice = ipage.locator('#catalogue');
  assert.equal(await choice.inputValue(), '.', 'with nothing taught yet the form asks for a topic');
  assert.deepEqual(
    (await choice.locator('option').allInnerTexts()).map((t) => t.trim()),
    ['Bitte Thema wählen', 'Arbeiten am Bildschirm', 'Feuerlöscher und Fluchtwege', 'Sicherer Umgang mit Leitern', 'Beispiel: Rechenfragen'],
  );
  await choice.selectOption({ label: 'Sicherer Umgang mit Leitern' });
  await screenshot(ipage, 'catalogue-01-briefing-topic');
  const codeDe = await addParticipant(ipage);
  // The first code fixes the topic for the whole briefing.
  assert.equal(await choice.isDisabled(), true);
  assert.match(await ipage.locator('#catalogue-note').innerText(), /festgelegt/);
  const codePl = await addParticipant(ipage);
  await screenshot(ipage, 'catalogue-02-briefing-fixed');

  const pages = {};
  for (const [language, code, locale] of [['de', codeDe, 'de-DE'], ['pl', codePl, 'pl-PL']]) {
    const ctx = await newContext(app.browser, { ...phone, locale });
    const page = await newPage(ctx);
    pages[language] = { ctx, page };
    await openLanding(page);
    await participantSignIn(page, code);
    await enterNames(page, 'Ewa', 'Nowak', 'Bau AG');
    assert.equal((await page.locator('.question-text').innerText()).trim(), firstQuestion[language]);
    assert.equal(await page.locator('.question-text').getAttribute('lang'), language);
    assert.match(await page.locator('.step').innerText(), { de: /^Frage 1 von 5$/, pl: /^Pytanie 1 z 5$/ }[language]);
    await screenshot(page, `catalogue-03-phone-${language}-question`);
    // A reload shows the same question in the same words.
    await choose(page, 0, right[0]);
    await page.locator('#question[data-index="1"]').waitFor();
    await page.reload();
    await page.locator('#question[data-index="1"]').waitFor();
    assert.equal(await page.locator('.question-text').getAttribute('lang'), language);
    assert.equal(await page.locator('#topic').getAttribute('lang'), language);

    // One wrong answer: the round starts over, in the same language.
    for (let i = 1; i < 5; i++) await choose(page, i, i === 2 ? '0' : right[i]);
    await page.locator('#results').waitFor({ state: 'attached' });
    await page.locator('#question[data-index="0"]').waitFor();
    assert.equal((await page.locator('.question-text').innerText()).trim(), firstQuestion[language]);
    await screenshot(page, `catalogue-04-phone-${language}-retry`);
    for (let i = 0; i < 5; i++) await choose(page, i, right[i]);
    await page.locator('.result-done').waitFor();
    assert.equal(await page.locator('#question').count(), 0);
  }

  for (const { page } of Object.values(pages)) assert.deepEqual(page.problems, []);
  assert.deepEqual(ipage.problems, []);
  await Promise.all([ictx.close(), ...Object.values(pages).map(({ ctx }) => ctx.close())]);
});

test('withdrawing every code of a briefing opens the topic choice again', async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const ictx = ipage.context();
  const choice = ipage.locator('#catalogue');
  await choice.selectOption({ label: 'Sicherer Umgang mit Leitern' });
  const wrong = await addParticipant(ipage);
  assert.equal(await choice.isDisabled(), true);
  const number = wrong.split('-')[0];
  ipage.once('dialog', (d) => d.accept());
  await ipage.click(`#participant-${number} button.remove`);
  // The roster, read every second, opens the choice again.
  await ipage.waitForFunction(() => !document.getElementById('catalogue').disabled, null, { timeout: 5000 });
  assert.match(await ipage.locator('#catalogue-note').innerText(), /der erste Code legt es fest/);
  assert.equal(await ipage.locator('#roster-topic').isHidden(), true);
  await choice.selectOption({ label: 'Feuerlöscher und Fluchtwege' });
  await screenshot(ipage, 'catalogue-05-choice-open-again');
  const code = await addParticipant(ipage);
  assert.equal(await choice.isDisabled(), true);
  await ipage.waitForFunction(
    () => document.querySelector('#roster-topic span')?.textContent === 'Feuerlöscher und Fluchtwege',
    null, { timeout: 5000 },
  );
  // A reload shows the choice fixed by the new code.
  await ipage.reload();
  assert.equal(await ipage.locator('#catalogue').isDisabled(), true);
  assert.equal(await ipage.locator('#catalogue option:checked').innerText(), 'Feuerlöscher und Fluchtwege');

  const ctx = await newContext(app.browser, phone);
  const page = await newPage(ctx);
  await openLanding(page);
  await participantSignIn(page, code);
  await enterNames(page, 'Ewa', 'Nowak', 'Bau AG');
  assert.equal((await page.locator('#topic').innerText()).trim(), 'Feuerlöscher und Fluchtwege');
  await ctx.close();
  await ictx.close();
});
