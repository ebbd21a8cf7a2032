// The record says what was taught, in Chromium: a ladder briefing with a Turkish and an
// Arabic phone, whose topic then heads its rows in the table, fills "Inhalt / Thema" on
// the attendance sheet and ends its CSV lines; and the list of who is due again, on a
// laptop and on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, phone, laptop, screenshot, sql, base,
  openLanding, addParticipant, participantSignIn, enterNames, instructorAtNewBriefing,
  instructorSignIn, fillBriefing, axeViolations, settled,
} from './fixture.mjs';

const app = serverAndBrowser({ perTest: true });
const ladders = 'Sicherer Umgang mit Leitern';

test('a ladder briefing: Turkish and Arabic phones, then its topic on table, sheet and CSV', { timeout: 120_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  await ipage.locator('#catalogue').selectOption({ label: ladders });
  const codes = [await addParticipant(ipage), await addParticipant(ipage)];

  const phones = [
    ['tr-TR', 'tr', 'Merdivende gözle görülür hasar olup olmadığını ne zaman kontrol edersiniz?', 'Merdivenlerin güvenli kullanımı'],
    ['ar-EG', 'ar', 'متى تفحص السلّم بحثًا عن أضرار ظاهرة؟', 'الاستخدام الآمن للسلالم'],
  ];
  for (const [i, [locale, language, question, title]] of phones.entries()) {
    const ctx = await newContext(app.browser, { ...phone, locale });
    const page = await newPage(ctx);
    await openLanding(page);
    await participantSignIn(page, codes[i]);
    await enterNames(page, i === 0 ? 'Ayşe' : 'Omar', i === 0 ? 'Yılmaz' : 'Haddad', 'Bau AG');
    assert.equal((await page.locator('.question-text').innerText()).trim(), question);
    assert.equal(await page.locator('.question-text').getAttribute('lang'), language);
    assert.equal((await page.locator('#topic').innerText()).trim(), title);
    assert.equal(await page.locator('#only-german').count(), 0, 'the questions are in its language');
    await screenshot(page, `topic-01-phone-${language}`);
    assert.deepEqual(page.problems, []);
    await ctx.close();
  }

  // The names as the phones typed them, whether or not the roster has brought them yet.
  const [a, b] = codes.map((c) => c.split('-')[0]);
  await fillBriefing(ipage, {
    first: 'Ines', last: 'Keller', date: '2026-12-20', time: '09:30', state: 'Bayern', location: 'Lager 2',
  }, { [a]: ['Ayşe', 'Yılmaz', 'Bau AG'], [b]: ['Omar', 'Haddad', 'Bau AG'] });
  // Neither phone has passed yet: saving asks first, and the answer is yes.
  ipage.on('dialog', (d) => d.accept());
  await settled(ipage);
  await ipage.click('#save');
  await ipage.locator('#table').waitFor({ timeout: 30_000 });
  await ipage.locator('#rows tr[data-id]').first().waitFor();
  const line = ipage.locator('#rows tr.briefing-topic');
  assert.equal(await line.count(), 1, 'one line heads the briefing');
  assert.equal((await line.innerText()).trim(), `Thema: ${ladders}`);
  await screenshot(ipage, 'topic-02-table');

  const [sheet] = await Promise.all([
    ipage.context().waitForEvent('page'),
    ipage.locator('#rows a.sheet-link').first().click(),
  ]);
  await sheet.waitForLoadState();
  assert.equal((await sheet.locator('#sheet-topic').innerText()).trim(), ladders);
  assert.equal(await sheet.locator('.sheet-topic .ruled span').count(), 3, 'lines for notes stay');
  assert.deepEqual(await axeViolations(sheet), []);
  await screenshot(sheet, 'topic-03-sheet');

  const csv = await (await ipage.request.get(`${base}/export/`)).text();
  const lines = csv.split('\r\n').filter((l) => l);
  assert.match(lines[0], /;company;thema;siegel$/);
  assert.equal(lines.length, 3);
  for (const l of lines.slice(1)) assert.ok(l.includes(`;Bau AG;${ladders};`), l);
  assert.deepEqual(ipage.problems, []);
});

test('who is due again, on a laptop and on a phone', { timeout: 90_000 }, async () => {
  const rows = [
    [1, 'CURDATE() - INTERVAL 13 MONTH', 'Anna', 'Meier', ladders],
    [2, 'CURDATE() - INTERVAL 1 MONTH', 'Bert', 'Bauer', ladders],
    [3, 'CURDATE() - INTERVAL 14 MONTH', 'Zoë', 'Ågren-Müller-Lüdenscheidt', 'Feuerlöscher und Fluchtwege'],
    [4, null, 'Cem', 'Yılmaz', ladders],
  ];
  for (const [id, date, first, last, topic] of rows) {
    const day = date ? `DATE_FORMAT(${date}, '%Y-%m-%d')` : "'letzte Woche'";
    sql(`INSERT INTO quendral.quendral (id, instructor_first, instructor_last, date, time, state,
         location, participant_first, participant_last, company) VALUES (${id}, 'Ina', 'Lehr', ${day},
         '09:00', 'Bayern', 'Hof', '${first}', '${last}', 'Sehr Lange Firmenbezeichnung GmbH & Co. KG')`);
    sql(`INSERT INTO quendral.briefing_topic (briefing_id, topic) VALUES (${id}, '${topic}')`);
  }
  for (const [name, options] of [['laptop', laptop], ['phone', phone]]) {
    const ctx = await newContext(app.browser, options);
    const page = await newPage(ctx);
    await openLanding(page);
    await instructorSignIn(page);
    await page.locator('#table').waitFor();
    await page.click('#due-link');
    await page.locator('#due').waitFor();
    const ids = await page.locator('#due tr[data-id]').evaluateAll((trs) => trs.map((t) => Number(t.dataset.id)));
    assert.deepEqual(ids, [3, 1, 4], 'each topic oldest first, then the unreadable date');
    assert.match(await page.locator('#due-summary').innerText(), /^2 Personen sind fällig/);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, `${name}: no sideways scrolling`);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, `topic-04-due-${name}`);
    // Another number of months: a form that loads the page again.
    await page.fill('#months', '0');
    await page.click('.due-months button[type=submit]');
    await page.waitForURL(/months=0/);
    assert.deepEqual(
      await page.locator('#due tr[data-id]').evaluateAll((trs) => trs.map((t) => Number(t.dataset.id))),
      [3, 1, 2, 4],
    );
    await page.goBack();
    await page.locator('#due').waitFor();
    assert.deepEqual(page.problems, []);
    await ctx.close();
  }
});
