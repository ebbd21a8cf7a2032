// The briefing form's topic choice in Chromium: with nothing taught yet it asks for a
// topic before the first code ("Bitte Thema wählen"), a code asked for before gets a
// notice (with and without the page script), the choice names the languages of its
// questions, the next briefing starts on the topic taught last, and the room link hands
// out the briefing's topic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, laptop, screenshot, settled,
  openLanding, instructorSignIn, addParticipant, instructorAtNewBriefing, enterNames,
  axeViolations, assertFocusIn, decodeQr,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });
const ladders = 'Sicherer Umgang mit Leitern';
const all = 'Deutsch, Englisch, Polnisch, Türkisch, Rumänisch, Ukrainisch, Arabisch';
const notice = /Bitte wählen Sie zuerst unter „Fragen zum Thema“ ein Thema/;

// A new instructor session's briefing form, in a browser context of the options.
async function formIn(options) {
  const page = await newPage(await newContext(app.browser, options));
  await openLanding(page);
  await instructorSignIn(page);
  await page.locator('#table').waitFor();
  await page.goto(base + '/new-briefing/');
  await page.locator('#briefing').waitFor();
  return page;
}

async function languagesLine(page) {
  const line = page.locator('#catalogue-languages');
  return (await line.isHidden()) ? '' : (await line.innerText()).trim();
}

test('the form asks for a topic first, names its languages and the next briefing starts on it', { timeout: 120_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  const choice = ipage.locator('#catalogue');
  assert.equal(await choice.inputValue(), '.');
  assert.equal((await choice.locator('option:checked').innerText()).trim(), 'Bitte Thema wählen');
  assert.equal(await languagesLine(ipage), '', 'no topic, no languages');

  // A code asked for now is refused beside the choice, which gets the focus.
  await ipage.click('#add-participant');
  await ipage.locator('#catalogue-note .topic-needed').waitFor();
  assert.match(await ipage.locator('#catalogue-note').innerText(), notice);
  await assertFocusIn(ipage, '#catalogue');
  assert.equal(await ipage.locator('#participants [data-code]').count(), 0, 'no code was issued');
  assert.deepEqual(await axeViolations(ipage), []);
  await screenshot(ipage, 'topic-choice-01-notice-1280');

  // The choice names the languages of its questions, and the notice has done its work.
  await choice.selectOption({ label: ladders });
  assert.equal(await languagesLine(ipage), `Fragen auf: ${all}`);
  assert.doesNotMatch(await ipage.locator('#catalogue-note').innerText(), notice);
  await choice.selectOption({ label: 'Beispiel: Rechenfragen' });
  assert.equal(await languagesLine(ipage), 'Fragen auf: Deutsch');
  await choice.selectOption({ label: ladders });
  await screenshot(ipage, 'topic-choice-02-languages-1280');
  // The choice is kept before the first code: the list and Back, and a reload, show it.
  await settled(ipage);
  await ipage.click('.toolbar button[type=submit]');
  await ipage.locator('#table').waitFor();
  await ipage.goBack();
  await ipage.locator('#briefing').waitFor();
  assert.equal((await ipage.locator('#catalogue option:checked').innerText()).trim(), ladders);
  assert.equal(await languagesLine(ipage), `Fragen auf: ${all}`);
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  assert.equal((await ipage.locator('#catalogue option:checked').innerText()).trim(), ladders);
  assert.equal(await languagesLine(ipage), `Fragen auf: ${all}`);
  // Reloaded at once after choosing, before the choice was sent: the page brings it back.
  await choice.selectOption({ label: 'Feuerlöscher und Fluchtwege' });
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  await ipage.waitForFunction(() => document.querySelector('#catalogue option:checked').textContent === 'Feuerlöscher und Fluchtwege');
  await choice.selectOption({ label: ladders });

  // The first code fixes it; a reload and Back after the list show it fixed.
  const code = await addParticipant(ipage);
  assert.ok(code.startsWith('1-'), code);
  assert.equal(await choice.isDisabled(), true);
  await ipage.reload();
  await ipage.locator('#briefing').waitFor();
  assert.equal((await ipage.locator('#catalogue option:checked').innerText()).trim(), ladders);
  assert.equal(await languagesLine(ipage), `Fragen auf: ${all}`);
  await ipage.click('.toolbar button[type=submit]');
  await ipage.locator('#table').waitFor();
  await ipage.goBack();
  await ipage.locator('#briefing').waitFor();
  assert.equal((await ipage.locator('#catalogue option:checked').innerText()).trim(), ladders);
  assert.equal(await ipage.locator('#catalogue').isDisabled(), true);

  // Another instructor's new briefing starts on the topic taught last, on a laptop and a
  // phone, light and dark.
  for (const [size, options] of [['1280', laptop], ['360', phone]]) {
    for (const scheme of ['light', 'dark']) {
      const other = await formIn({ ...options, colorScheme: scheme });
      assert.equal((await other.locator('#catalogue option:checked').innerText()).trim(), ladders);
      assert.equal(await other.locator('#catalogue option', { hasText: 'Bitte Thema wählen' }).count(), 0);
      assert.equal(await languagesLine(other), `Fragen auf: ${all}`);
      const width = await other.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= Number(size), `no sideways scrolling at ${size}: ${width}`);
      await other.locator('.topic-choice').scrollIntoViewIfNeeded();
      await screenshot(other, `topic-choice-03-preselected-${size}-${scheme}`);
      assert.deepEqual(other.problems, []);
      await other.context().close();
    }
  }
  assert.deepEqual(ipage.problems, []);
  await ipage.context().close();
});

test('the notice on a phone-sized page, light and dark', async () => {
  for (const scheme of ['light', 'dark']) {
    const page = await formIn({ ...phone, colorScheme: scheme });
    await page.click('#add-participant');
    await page.locator('#catalogue-note .topic-needed').waitFor();
    await assertFocusIn(page, '#catalogue');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `no sideways scrolling: ${width}`);
    await screenshot(page, `topic-choice-04-notice-360-${scheme}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test('without the page script a code asked for before a topic gets the notice above the form', async () => {
  const page = await formIn({ ...laptop, javaScriptEnabled: false });
  await page.fill('#location', 'Halle 3');
  await page.click('#add-participant');
  await page.locator('#topic-refused').waitFor();
  assert.match(await page.locator('#topic-refused').innerText(), notice);
  assert.equal(await page.locator('#participants [data-code]').count(), 0);
  assert.equal(await page.inputValue('#location'), 'Halle 3', 'what was typed is kept');
  await screenshot(page, 'topic-choice-05-no-script-notice-1280');
  await page.selectOption('#catalogue', { label: ladders });
  await page.click('#add-participant');
  await page.locator('#participants [data-code]').first().waitFor();
  assert.equal(await page.locator('#topic-refused').count(), 0);
  assert.equal((await page.locator('#catalogue option:checked').innerText()).trim(), ladders);
  await page.context().close();
});

test('a room link opens only on a chosen topic, and its phones take that topic', { timeout: 60_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  await ipage.fill('#room-limit', '5');
  await ipage.click('#room-open');
  await ipage.locator('#room .alert').waitFor();
  assert.match(await ipage.locator('#room .alert').innerText(), notice);
  assert.equal(await ipage.locator('#room .qr-room').count(), 0);
  await ipage.locator('#catalogue').selectOption({ label: ladders });
  await settled(ipage);
  await ipage.click('#room-open');
  await ipage.locator('#room .qr-room svg').waitFor();
  const url = await decodeQr(ipage, '#room .qr-room svg');

  const page = await newPage(await newContext(app.browser, phone));
  await page.goto(url);
  await enterNames(page, 'Ewa', 'Nowak', 'Bau AG');
  assert.equal((await page.locator('#topic').innerText()).trim(), ladders);
  // The form follows: the topic is fixed by the phone's code.
  await ipage.waitForFunction(() => document.getElementById('catalogue').disabled, null, { timeout: 5000 });
  assert.equal((await ipage.locator('#catalogue option:checked').innerText()).trim(), ladders);
  assert.deepEqual(page.problems, []);
  assert.deepEqual(ipage.problems, []);
  await page.context().close();
  await ipage.context().close();
});
