// The compact roster: one line per participant, names as the phones type them, the code
// folded away once the phone has signed in, the summary counting passed, in the test and not signed in; twenty
// participants at 1280x800 in light and dark, and the same roster on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  serverAndBrowser, newContext, newPage, phone, laptop, screenshot, shots,
  instructorAtNewBriefing, enterNames, answer, rightAnswers, addParticipant, decodeQr,
  sumsUnlessChosen,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });

const companies = ['Bau AG', 'Öztürk Bau GmbH', 'Elektro Nowak', 'Dach & Wand KG'];

// The boxes of the roster's lines as the page lays them out now.
async function lineBoxes(page) {
  return page.evaluate(() => [...document.querySelectorAll('#participants .participant[data-number]')].map((el) => {
    const r = el.getBoundingClientRect();
    return { n: el.getAttribute('data-number'), top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  }));
}

async function waitForSummary(page, pattern) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('roster-summary').textContent), pattern.source, { timeout: 5000 });
}

test('twenty participants at 1280x800: one line each, codes folded, the summary counts', { timeout: 180_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  await sumsUnlessChosen(ipage);
  await ipage.fill('#room-limit', '20');
  await ipage.click('#room-open');
  await ipage.locator('#room .qr-room svg').waitFor();
  const url = await decodeQr(ipage, '#room .qr-room svg');

  const phones = [];
  for (let i = 0; i < 20; i++) {
    phones.push(await newPage(await newContext(app.browser, phone)));
  }
  await Promise.all(phones.map((p) => p.goto(url)));
  const numbers = await Promise.all(phones.map(async (p) => {
    await p.locator('#participant-form').waitFor();
    return p.getAttribute('#participant-form', 'data-participant');
  }));
  // A name appears on the roster as it is typed, before the phone sends its form.
  await phones[0].locator('#participant-first').pressSequentially('Jana', { delay: 40 });
  await ipage.waitForFunction((sel) => document.querySelector(sel)?.value === 'Jana', `[name=participant-first-${numbers[0]}]`, { timeout: 10_000 });
  assert.equal(await phones[0].locator('#participant-form').count(), 1, 'the form was not sent');
  await Promise.all(phones.map((p, i) => enterNames(p, `Vorname${i + 1}`, `Nachname${i + 1}`, companies[i % companies.length])));
  await ipage.waitForFunction(() => document.querySelectorAll('#participants .participant[data-number]').length === 20, null, { timeout: 10_000 });
  // Every name as the phone typed it, in its line, without a reload.
  for (let i = 0; i < 20; i++) {
    const n = numbers[i];
    // Names come as they are typed: a line may show the last name before the company, or
    // "Nachname1" on its way to "Nachname12"; what counts is that the whole text arrives.
    const want = { last: `Nachname${i + 1}`, company: companies[i % companies.length] };
    await ipage.waitForFunction(([num, w]) => document.querySelector(`[name=participant-last-${num}]`)?.value === w.last &&
      document.querySelector(`[name=participant-company-${num}]`)?.value === w.company, [n, want], { timeout: 10_000 })
      .catch(() => {});
    assert.equal(await ipage.inputValue(`[name=participant-last-${n}]`), want.last);
    assert.equal(await ipage.inputValue(`[name=participant-company-${n}]`), want.company);
  }
  await waitForSummary(ipage, /^0 von 20 bestanden, 20 im Test$/);

  // Seven pass, and two codes are handed out that no phone has used yet.
  await Promise.all(phones.slice(0, 7).map(async (p) => {
    for (let q = 0; q < 3; q++) await answer(p, q, rightAnswers[q]);
    await p.locator('.result-done').waitFor();
  }));
  await waitForSummary(ipage, /^7 von 20 bestanden, 13 im Test$/);

  // Signed in: the code and its QR are folded away, and still there to open.
  const folded = await ipage.evaluate(() => [...document.querySelectorAll('#participants details.code-box')].map((d) => d.open));
  assert.equal(folded.length, 20);
  assert.ok(folded.every((open) => !open), 'every signed-in code is folded');

  for (const scheme of ['light', 'dark']) {
    await ipage.emulateMedia({ colorScheme: scheme });
    await ipage.locator('.roster-heads').evaluate((el) => el.scrollIntoView({ block: 'start', behavior: 'instant' }));
    const boxes = await lineBoxes(ipage);
    assert.equal(boxes.length, 20);
    // Each line is one row of targets (smaller than a phone's where a mouse points), so
    // the heads and all twenty lines fit one 800 px screen.
    for (const b of boxes) assert.ok(b.bottom - b.top <= 40, `${scheme}: line ${b.n} is ${b.bottom - b.top} px high`);
    // Scrolling stops at whole pixels while the heads may start between two: what begins
    // less than a pixel above the screen's edge is on the screen.
    const heads = await ipage.locator('.roster-heads').boundingBox();
    assert.ok(heads.y > -1, `${scheme}: the column heads are on the screen`);
    const onScreen = boxes.filter((b) => b.top > -1 && b.bottom <= laptop.viewport.height).length;
    assert.equal(onScreen, 20, `${scheme}: ${onScreen} lines on one screen`);
    for (let i = 1; i < boxes.length; i++) {
      assert.ok(boxes[i].top >= boxes[i - 1].bottom, `${scheme}: line ${boxes[i].n} below line ${boxes[i - 1].n}`);
    }
    // One line each: the number, the fields, the stage and "Entfernen" side by side.
    const first = ipage.locator('#participant-1');
    const parts = ['h3', '[name=participant-first-1]', '[name=participant-last-1]', '[name=participant-company-1]', '.stage', 'button.remove'];
    const rects = [];
    for (const sel of parts) rects.push(await first.locator(sel).boundingBox());
    for (let i = 1; i < rects.length; i++) {
      assert.ok(rects[i].x >= rects[i - 1].x + rects[i - 1].width - 1, `${scheme}: ${parts[i]} right of ${parts[i - 1]}`);
      assert.ok(rects[i].y < rects[0].y + rects[0].height && rects[i].y + rects[i].height > rects[0].y, `${scheme}: ${parts[i]} on the number's line`);
    }
    await ipage.screenshot({ path: path.join(shots, `roster-01-twenty-1280-${scheme}.png`) });
  }
  await ipage.emulateMedia({ colorScheme: 'light' });

  // A folded code opens again on a click, with its QR.
  const one = ipage.locator('#participant-3');
  await one.locator('.code-box > summary').click();
  assert.equal(await one.locator('.code').isVisible(), true);
  assert.equal(await one.locator('.qr svg path').count(), 1);
  await one.locator('.code-box > summary').click();

  const waiting = [await addParticipant(ipage), await addParticipant(ipage)];
  await waitForSummary(ipage, /^7 von 22 bestanden, 13 im Test, 2 noch nicht angemeldet$/);
  for (const code of waiting) {
    const line = ipage.locator(`#participants [data-code="${code}"]`);
    assert.equal(await line.locator('.code-box').evaluate((d) => d.open), true, 'a code not used yet stays open');
    assert.equal(await line.locator('.code').isVisible(), true);
  }
  await screenshot(ipage, 'roster-02-twenty-two-1280');

  // The same roster on a phone of the instructor: stacked, readable, no sideways scroll.
  for (const scheme of ['light', 'dark']) {
    const ctx = ipage.context();
    const small = await newPage(ctx);
    await small.setViewportSize(phone.viewport);
    await small.emulateMedia({ colorScheme: scheme });
    await small.goto(new URL('/new-briefing/', url).href);
    await small.locator('#participant-1').waitFor();
    assert.ok(await small.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${scheme}: no sideways scroll at 360`);
    await small.locator('#participant-1').scrollIntoViewIfNeeded();
    await small.screenshot({ path: path.join(shots, `roster-03-360-${scheme}.png`) });
    assert.deepEqual(small.problems, []);
    await small.close();
  }

  assert.deepEqual(ipage.problems, []);
  for (const p of phones) assert.deepEqual(p.problems, []);
  await Promise.all(phones.map((p) => p.context().close()));
  await ipage.context().close();
});
