// Every view on a phone (360×740) and a laptop (1280×800), light and dark, and a touch
// laptop: nothing scrolls sideways, every tap target is at least 44 px high (the roster's
// at least 24 px where a mouse points at a desktop's width), one heading names the view,
// and axe finds nothing serious or critical.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, screenshot, openLanding,
  instructorSignIn, openNewBriefing, addParticipant, participantSignIn, enterNames, answer,
  rightAnswers, axeViolations, grantInsert, revokeInsert,
} from './fixture.mjs';

// The store-failure view takes INSERT away; never leave it taken.
const app = serverAndBrowser({ cleanUp: grantInsert });

async function measure(page) {
  return page.evaluate(() => {
    const shown = (el) => {
      const s = getComputedStyle(el);
      return el.getClientRects().length > 0 && s.visibility !== 'hidden';
    };
    const small = [];
    const sel = 'a[href], button, input:not([type=hidden]), select, textarea, summary, [role=button]';
    // Touch and phone pages ask 44 px of every target; a mouse at a desktop's width lets
    // the roster's lines use smaller ones, never below 24 px.
    const desktopMouse = matchMedia('(pointer: fine) and (min-width: 56rem)').matches;
    for (const el of document.querySelectorAll(sel)) {
      if (!shown(el)) continue;
      // A radio button's target is its whole label.
      const box = (el.type === 'radio' || el.type === 'checkbox') && el.closest('label') ? el.closest('label') : el;
      const r = box.getBoundingClientRect();
      const least = desktopMouse && el.closest('#participants .participant') ? 24 : 44;
      if (r.height < least) small.push(`${el.outerHTML.slice(0, 80)} is ${r.height.toFixed(1)} px high (at least ${least})`);
    }
    const headings = [...document.querySelectorAll('h1')].filter(shown).length;
    return {
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      bodyOverflow: document.body.scrollWidth - window.innerWidth,
      small,
      headings,
    };
  });
}

const configs = [
  { name: '360-light', viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, colorScheme: 'light' },
  { name: '1280-light', viewport: { width: 1280, height: 800 }, colorScheme: 'light' },
  { name: '360-dark', viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, colorScheme: 'dark' },
  { name: '1280-dark', viewport: { width: 1280, height: 800 }, colorScheme: 'dark' },
  { name: '1280-touch', viewport: { width: 1280, height: 800 }, hasTouch: true, colorScheme: 'light' },
  { name: '740x360-landscape', viewport: { width: 740, height: 360 }, isMobile: true, hasTouch: true, colorScheme: 'light' },
];

for (const config of configs) {
  test(`every view at ${config.name}`, { timeout: 180_000 }, async () => {
    const { name: label, ...options } = config;
    const failures = [];
    const check = async (page, view) => {
      await page.evaluate(() => document.fonts.ready);
      const m = await measure(page);
      if (m.overflow > 0 || m.bodyOverflow > 0) failures.push(`${view}: ${m.overflow} px of horizontal overflow`);
      for (const s of m.small) failures.push(`${view}: ${s}`);
      if (m.headings !== 1) failures.push(`${view}: ${m.headings} visible h1 elements`);
      for (const v of await axeViolations(page)) {
        failures.push(`${view}: axe ${v.impact} ${v.id} (${v.help}) at ${v.nodes.join(', ')}`);
      }
      await screenshot(page, `layout-${label}-${view}`);
    };

    const ictx = await newContext(app.browser, options);
    const ipage = await newPage(ictx);
    const pctx = await newContext(app.browser, options);
    const ppage = await newPage(pctx);

    await openLanding(ppage);
    await check(ppage, '01-landing');
    await ppage.locator('#instructor-area summary').click();
    await check(ppage, '02-landing-instructor-open');

    await openLanding(ipage);
    await instructorSignIn(ipage);
    await ipage.locator('#table').waitFor();
    await check(ipage, '03-table');

    await openNewBriefing(ipage);
    const code = await addParticipant(ipage);
    await addParticipant(ipage);
    await check(ipage, '04-briefing');

    await openLanding(ppage);
    await participantSignIn(ppage, code.split('-')[0] + '-zzzz');
    await ppage.locator('#sign-in [data-refused="participant"]').waitFor();
    await check(ppage, '05-code-refused');
    await ppage.fill('#login', code);
    await ppage.click('#sign-in button[type=submit]');
    await ppage.locator('#participant-form').waitFor();
    await check(ppage, '06-names');
    await enterNames(ppage, 'Zoë', 'Ågren-Müller-Lüdenscheidt-Wanne-Eickel', 'Sehr Lange Firmenbezeichnung GmbH & Co. KG');
    await check(ppage, '07-question');
    await answer(ppage, 0, '1');
    await answer(ppage, 1, rightAnswers[1]);
    await answer(ppage, 2, rightAnswers[2]);
    await ppage.locator('.result-retry').waitFor();
    await check(ppage, '08-wrong-round');
    for (let i = 0; i < 3; i++) await answer(ppage, i, rightAnswers[i]);
    await ppage.locator('.result-done').waitFor();
    await check(ppage, '09-results');

    await ipage.fill('#briefing [name=instructor-first]', 'Ines');
    await ipage.fill('#briefing [name=instructor-last]', 'Keller');
    await ipage.fill('#briefing [name=date]', '2026-12-20');
    await ipage.fill('#briefing [name=time]', '09:30');
    await ipage.fill('#briefing [name=state]', 'Nordrhein-Westfalen');
    await ipage.fill('#briefing [name=location]', 'Werkhalle Süd, Tor 4');
    const numbers = await ipage.locator('#participants [data-code]').evaluateAll(
      (els) => els.map((e) => e.getAttribute('data-code').split('-')[0]));
    for (const n of numbers) {
      await ipage.fill(`[name=participant-first-${n}]`, 'Zoë');
      await ipage.fill(`[name=participant-last-${n}]`, 'Ågren-Müller-Lüdenscheidt-Wanne-Eickel');
      await ipage.fill(`[name=participant-company-${n}]`, 'Sehr Lange Firmenbezeichnung GmbH & Co. KG');
    }

    // The second participant never signed in: saving asks first, and the answer is yes.
    ipage.on('dialog', (d) => d.accept());
    // A failed store keeps the form on screen with the reason.
    revokeInsert();
    try {
      await ipage.click('#save');
      await ipage.locator('#not-stored').waitFor();
    } finally {
      grantInsert();
    }
    assert.equal(await ipage.locator('#briefing').count(), 1, 'the filled-in form stays');
    await check(ipage, '10-not-stored');

    await ipage.click('#save');
    await ipage.locator('#table').waitFor();
    await ipage.locator('#rows tr[data-id]').first().waitFor();
    await check(ipage, '11-table-rows');
    await ipage.fill('#search', 'zoë');
    await ipage.locator('#search').press('Enter');
    await ipage.waitForLoadState('networkidle');
    await ipage.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length > 0);
    await check(ipage, '12-search');
    if (label === '1280-light') {
      // The printed table: no controls, every column on the page.
      await ipage.emulateMedia({ media: 'print' });
      const printed = await measure(ipage);
      if (printed.overflow > 0) failures.push(`print: ${printed.overflow} px of horizontal overflow`);
      assert.equal(await ipage.locator('#search').isVisible(), false, 'no search field on paper');
      await screenshot(ipage, `layout-${label}-13-table-print`);
      await ipage.emulateMedia({ media: 'screen' });
    }

    // The check of the record, reached from the line above the table.
    await ipage.click('#verify-link');
    await ipage.locator('#verify').waitFor();
    await check(ipage, '14-verify');

    assert.deepEqual(failures, []);
    assert.deepEqual(ipage.problems, []);
    assert.deepEqual(ppage.problems, []);
    assert.deepEqual([...ictx.foreignRequests, ...pctx.foreignRequests], []);
    await ictx.close();
    await pctx.close();
  });
}
