// One link for the room: the instructor opens it with a number of places, the phones that
// open it get the next numbers, at once and exactly once each; past the limit, once
// closed or for an unknown link a phone is told in its language that joining is closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, serverAndBrowser, newContext, newPage, phone, screenshot,
  instructorAtNewBriefing, enterNames, answer, rightAnswers, decodeQr, sumsUnlessChosen,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

async function instructor() {
  return instructorAtNewBriefing(app.browser);
}

// Opens the room link with the places and returns its address as the QR code says it.
async function openRoom(page, places) {
  await sumsUnlessChosen(page);
  await page.fill('#room-limit', String(places));
  await page.click('#room-open');
  await page.locator('#room .qr-room svg').waitFor();
  const url = await decodeQr(page, '#room .qr-room svg');
  assert.match(url, new RegExp(`^${base}/join/[0-9a-f]{32}$`));
  assert.equal(await page.locator('#room-url').innerText(), url, 'the link in text is the QR code\'s');
  return url;
}

async function phonePage(locale = 'de-DE') {
  const ctx = await newContext(app.browser, { ...phone, locale });
  return newPage(ctx);
}

test('twelve phones join by the room link at once: distinct numbers, none past the limit, the closed page after', { timeout: 120_000 }, async () => {
  const ipage = await instructor();
  const url = await openRoom(ipage, 12);
  await screenshot(ipage, 'room-01-briefing-room-open-1280');

  const phones = await Promise.all(Array.from({ length: 14 }, () => phonePage()));
  await Promise.all(phones.map((p) => p.goto(url)));
  const numbers = [];
  const joined = [];
  let closed = 0;
  for (const p of phones) {
    if (await p.locator('#join-closed').count()) {
      closed++;
      assert.match(await p.locator('#join-closed').innerText(), /nicht mehr möglich/);
      continue;
    }
    await p.locator('#participant-form').waitFor();
    assert.equal(new URL(p.url()).pathname, '/', 'the phone lands on its own page');
    numbers.push(Number(await p.getAttribute('#participant-form', 'data-participant')));
    joined.push(p);
  }
  assert.equal(numbers.length, 12);
  assert.equal(closed, 2);
  assert.deepEqual([...numbers].sort((a, b) => a - b), Array.from({ length: 12 }, (_, i) => i + 1));
  await screenshot(joined[0], 'room-02-phone-joined-360');

  // The instructor's page shows every one of them, signed in, without a reload.
  await ipage.waitForFunction(() => document.querySelectorAll('#participants .participant[data-number]').length === 12, null, { timeout: 5000 });
  await ipage.waitForFunction(() => /0 von 12 bestanden/.test(document.getElementById('roster-summary').textContent), null, { timeout: 3000 });
  await ipage.waitForFunction(() => /12 von 12 Plätzen/.test(document.getElementById('room-count').textContent), null, { timeout: 3000 });
  await ipage.locator('#participant-12 .stage', { hasText: 'Angemeldet' }).waitFor({ timeout: 3000 });

  // The first phone takes its quiz as any signed-in phone does.
  const first = joined[0];
  await enterNames(first, 'Ola', 'Kowalska', 'Bau AG');
  for (let i = 0; i < 3; i++) await answer(first, i, rightAnswers[i]);
  await first.locator('.result-done').waitFor();
  for (const p of phones) assert.deepEqual(p.problems, []);
  await Promise.all(phones.map((p) => p.context().close()));
  await ipage.context().close();
});

test('the same phone opening the link twice returns to its own quiz; a closed or unknown link takes no one', { timeout: 90_000 }, async () => {
  const ipage = await instructor();
  const url = await openRoom(ipage, 5);
  const page = await phonePage();
  await page.goto(url);
  await page.locator('#participant-form').waitFor();
  const n = await page.getAttribute('#participant-form', 'data-participant');
  await enterNames(page, 'Ali', 'Demir', 'Stahl AG');
  await answer(page, 0, rightAnswers[0]);
  await page.locator('#question[data-index="1"]').waitFor();
  // Again, and after a reload: the same number at the same step, no second number issued.
  await page.goto(url);
  await page.locator('#question[data-index="1"]').waitFor();
  assert.equal(await page.getAttribute('#question', 'data-participant'), n);
  await page.reload();
  await page.locator('#question[data-index="1"]').waitFor();
  await ipage.waitForFunction(() => /1 von 5 Plätzen/.test(document.getElementById('room-count').textContent), null, { timeout: 3000 });
  assert.equal(await ipage.locator('#participants .participant[data-number]').count(), 1);

  // The projector's page, light and dark.
  for (const scheme of ['light', 'dark']) {
    const ctx = ipage.context();
    const view = await ctx.newPage();
    await view.emulateMedia({ colorScheme: scheme === 'dark' ? 'dark' : 'light' });
    await view.setViewportSize({ width: 1280, height: 800 });
    await view.goto(base + '/room-view/');
    await view.locator('.qr-projector svg').waitFor();
    assert.equal(await decodeQr(view, '.qr-projector svg'), url);
    const box = await view.locator('.qr-projector').boundingBox();
    assert.ok(box.height >= 500 && box.y + box.height <= 800, `the projector's code is ${box.height} px high`);
    await screenshot(view, `room-03-projector-1280-${scheme}`);
    await view.close();
  }

  // Closed: a new phone is told, in its own language; the joined one keeps its quiz.
  await ipage.click('#room-close');
  await ipage.locator('#room-open').waitFor();
  const polish = await phonePage('pl-PL');
  await polish.goto(url);
  await polish.locator('#join-closed').waitFor();
  assert.match(await polish.locator('#join-closed').innerText(), /Dołączanie jest zamknięte/);
  await screenshot(polish, 'room-04-phone-closed-pl-360');
  await page.goto(url);
  await page.locator('#question[data-index="1"]').waitFor();

  // An unknown link is a wrong try like a wrong code: the eleventh in a minute waits.
  const guesser = await phonePage();
  for (let i = 0; i < 10; i++) {
    await guesser.goto(`${base}/join/${'0'.repeat(31)}${i}`);
    await guesser.locator('#join-closed').waitFor();
  }
  await guesser.goto(`${base}/join/${'f'.repeat(32)}`);
  await guesser.locator('[data-throttled]').waitFor();
  await Promise.all([page, polish, guesser].map((p) => p.context().close()));
  await ipage.context().close();
});

test('the room link at a phone\'s width and in the dark', async () => {
  const ipage = await instructor();
  await ipage.emulateMedia({ colorScheme: 'dark' });
  await openRoom(ipage, 20);
  await screenshot(ipage, 'room-05-briefing-room-open-1280-dark');
  await ipage.setViewportSize({ width: 360, height: 740 });
  await ipage.reload();
  await ipage.locator('#room .qr-room svg').waitFor();
  await screenshot(ipage, 'room-06-briefing-room-360-dark');
  await ipage.context().close();
});
