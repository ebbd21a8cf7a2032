// The record as the instructor uses it in Chromium: the attendance sheet of a briefing
// opened from the table and printed on A4, the table of more than 500 rows loading older
// ones as it is scrolled or the button is pressed, and the export of what is searched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  serverAndBrowser, newContext, newPage, screenshot, openLanding,
  instructorSignIn, axeViolations, sql, shots, laptop, phone,
} from './fixture.mjs';

const app = serverAndBrowser();

// Rows from..to of one briefing; names with characters that must arrive intact.
function seed(from, to, instructor, place) {
  sql(`INSERT INTO quendral.quendral (id, instructor_first, instructor_last, date, time, state,
       location, participant_first, participant_last, company)
       SELECT seq, '${instructor}', 'Keller', '2026-12-20', '09:30', 'Nordrhein-Westfalen',
              '${place}', CONCAT('Zoë ', seq), 'Ågren-Müller', 'Müller & Söhne GmbH'
       FROM quendral.seq_${from}_to_${to}`);
}

async function signedIn(options) {
  const context = await newContext(app.browser, options);
  const page = await newPage(context);
  await openLanding(page);
  await instructorSignIn(page);
  await page.locator('#table').waitFor();
  // Without the page script the sign-in is a navigation, and the table shows while its
  // rows are still arriving: count them only once the page has loaded.
  await page.waitForLoadState('load');
  return { context, page };
}

test('the attendance sheet of a briefing, on screen and printed on A4', async () => {
  sql('TRUNCATE TABLE quendral.quendral; TRUNCATE TABLE quendral.briefing_seal; TRUNCATE TABLE quendral.briefing_topic; TRUNCATE TABLE quendral.briefing_name_gram; TRUNCATE TABLE quendral.briefing_name; TRUNCATE TABLE quendral.briefing_name_cover; TRUNCATE TABLE quendral.briefing_number');
  seed(1, 2, 'Ina', 'Halle 2');
  seed(3, 34, 'Ines', 'Werkhalle Süd, Tor 4');
  const { context, page } = await signedIn(laptop);

  const links = page.locator('#rows a.sheet-link');
  assert.equal(await links.count(), 2, 'one link per briefing');
  const [sheet] = await Promise.all([context.waitForEvent('page'), links.first().click()]);
  await sheet.waitForLoadState();
  sheet.setDefaultTimeout(10_000);
  assert.match(sheet.url(), /\/attendance\/\?id=34$/);
  assert.equal(await sheet.locator('h1').textContent(), 'Nachweis über die Unterweisung');
  const facts = await sheet.locator('.sheet-facts').innerText();
  for (const want of ['Ines Keller', '20.12.2026', '09:30', 'Nordrhein-Westfalen', 'Werkhalle Süd, Tor 4']) {
    assert.ok(facts.includes(want), `${want} in ${facts}`);
  }
  const ids = await sheet.locator('#attendance tbody tr[data-id]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.id)));
  assert.deepEqual(ids, Array.from({ length: 32 }, (_, i) => i + 3), 'the briefing\'s rows in order');
  const first = await sheet.locator('#attendance tbody tr[data-id]').first().locator('td').allTextContents();
  assert.deepEqual(first.map((t) => t.trim()), ['1', 'Zoë 3', 'Ågren-Müller', 'Müller & Söhne GmbH', '']);
  assert.ok(await sheet.locator('#print-sheet').isVisible(), 'the print button is offered');
  assert.deepEqual(await axeViolations(sheet), []);
  await screenshot(sheet, 'records-01-sheet-screen');

  // Print: no buttons, the facts and the column heads on every page, no row split.
  await sheet.emulateMedia({ media: 'print' });
  assert.equal(await sheet.locator('.sheet-actions').isVisible(), false);
  const layout = await sheet.evaluate(() => ({
    heads: [...document.querySelectorAll('.sheet-frame > thead, .sheet-participants > thead')]
      .map((t) => getComputedStyle(t).display),
    rowBreak: getComputedStyle(document.querySelector('.sheet-participants tbody tr')).breakInside,
  }));
  assert.deepEqual(layout, { heads: ['table-header-group', 'table-header-group'], rowBreak: 'avoid' });
  await sheet.setViewportSize({ width: 794, height: 1123 });
  await screenshot(sheet, 'records-02-sheet-print');
  // The PDF Chromium prints: 32 rows with room to sign take two A4 pages.
  const pdf = await sheet.pdf({ format: 'A4', printBackground: false });
  mkdirSync(shots, { recursive: true });
  writeFileSync(path.join(shots, 'records-03-sheet.pdf'), pdf);
  const pages = (pdf.toString('latin1').match(/\/Type\s*\/Page[^s]/g) || []).length;
  assert.equal(pages, 2, `pages printed: ${pages}`);

  // An id without a row is a page that says so.
  const missing = await newPage(context);
  const answer = await missing.goto(new URL('/attendance/?id=999', sheet.url()).href);
  assert.equal(answer.status(), 404);
  assert.match(await missing.locator('h1').textContent(), /Kein Eintrag 999/);
  await context.close();
});

test('past 500 rows the table loads older ones as it is scrolled, and exports the search', async () => {
  sql('TRUNCATE TABLE quendral.quendral; TRUNCATE TABLE quendral.briefing_seal; TRUNCATE TABLE quendral.briefing_topic; TRUNCATE TABLE quendral.briefing_name_gram; TRUNCATE TABLE quendral.briefing_name; TRUNCATE TABLE quendral.briefing_name_cover; TRUNCATE TABLE quendral.briefing_number');
  seed(1, 1100, 'Ines', 'Halle 1');
  for (const options of [laptop, phone]) {
    const { context, page } = await signedIn({ ...options, acceptDownloads: true });
    const rows = page.locator('#rows tr[data-id]');
    assert.equal(await rows.count(), 500);
    assert.equal((await page.locator('#row-count').textContent()).trim(), '500 von 1.100 Einträgen');

    // Scrolling to the end loads the next 500.
    await page.locator('#more-rows').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 1000);
    assert.equal((await page.locator('#row-count').textContent()).trim(), '1.000 von 1.100 Einträgen');

    // Pressing the button (by keyboard) loads the rest and goes on at the first row loaded.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.evaluate(() => document.querySelector('#more-rows button').focus({ preventScroll: true }));
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 1100);
    assert.equal(await page.locator('#more-rows').count(), 0);
    assert.equal((await page.locator('#row-count').textContent()).trim(), '1.100 Einträge');
    const ids = await rows.evaluateAll((r) => r.map((e) => Number(e.dataset.id)));
    assert.deepEqual(ids, Array.from({ length: 1100 }, (_, i) => 1100 - i), 'none twice, none missing');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), '100');
    // A thousand rows are too tall for one picture: the view where loading went on.
    await page.screenshot({ path: path.join(shots, `records-04-table-loaded-${options === phone ? 'phone' : 'laptop'}.png`) });

    // The export link follows the search; the download holds what the search found.
    await page.fill('#search', 'Zoë 105');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 11);
    assert.equal(await page.getAttribute('#export', 'href'), '/export/?search=Zo%C3%AB%20105');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
    assert.match(download.suggestedFilename(), /^unterweisungen-\d{4}-\d{2}-\d{2}\.csv$/);
    const csv = await new Promise((resolve, reject) => {
      download.createReadStream().then((s) => {
        const parts = [];
        s.on('data', (d) => parts.push(d));
        s.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
        s.on('error', reject);
      }, reject);
    });
    const lines = csv.split('\r\n').filter(Boolean);
    assert.equal(lines.length, 12, 'the header and the eleven rows found');
    assert.ok(lines[0].startsWith('\uFEFFid;instructor_first;'), lines[0]);
    assert.ok(lines[1].startsWith('1059;Ines;Keller;2026-12-20;09:30;'), lines[1]);
    assert.ok(lines[11].startsWith('105;'), lines[11]);
    assert.equal(context.foreignRequests.length, 0);
    assert.deepEqual(page.problems, []);
    await context.close();
  }
});

test('without the page script the older rows are pages of their own', async () => {
  sql('TRUNCATE TABLE quendral.quendral; TRUNCATE TABLE quendral.briefing_seal; TRUNCATE TABLE quendral.briefing_topic; TRUNCATE TABLE quendral.briefing_name_gram; TRUNCATE TABLE quendral.briefing_name; TRUNCATE TABLE quendral.briefing_name_cover; TRUNCATE TABLE quendral.briefing_number');
  seed(1, 600, 'Ines', 'Halle 1');
  const { context, page } = await signedIn({ ...laptop, javaScriptEnabled: false });
  assert.equal(await page.locator('#rows tr[data-id]').count(), 500);
  await page.click('#more-rows button');
  await page.waitForURL('**/older-rows/');
  await page.waitForLoadState('load');
  assert.equal((await page.locator('#row-count').textContent()).trim(), 'Einträge 501 bis 600 von 600');
  const ids = await page.locator('#rows tr[data-id]').evaluateAll((r) => r.map((e) => Number(e.dataset.id)));
  assert.deepEqual(ids, Array.from({ length: 100 }, (_, i) => 100 - i));
  assert.equal(await page.locator('#more-rows').count(), 0);
  await context.close();
});
