// An instructor action refused says why: the session ended (signed out in another tab), or
// the request came from another site. Neither shows the phones' code refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base, serverAndBrowser, screenshot, instructorAtNewBriefing, newPage, assertFocusIn } from './fixture.mjs';

const app = serverAndBrowser();

// The refusals the sign-in area shows, by their data-refused name.
async function shownRefusals(page) {
  return page.locator('#main [data-refused]:not([hidden])').evaluateAll((ps) => ps.map((p) => p.dataset.refused));
}

// Each an action of the briefing page; "Zur Liste" goes to the sign-in route, where a
// refusal would otherwise read as a wrong password.
const endedActions = [
  { name: 'a new code', selector: '#add-participant', shot: 'refused-words-1-session-ended' },
  { name: 'Zur Liste', selector: '.toolbar button[type=submit]' },
];

for (const action of endedActions) {
  test(`${action.name} of an ended session says the session ended and to sign in again`, async () => {
    const page = await instructorAtNewBriefing(app.browser);
    // Signed out in another tab of the same browser.
    const other = await newPage(page.context());
    await other.goto(base + '/logout/');
    await other.close();
    await page.click(action.selector);
    const note = page.locator('#main > .view-sign-in [data-refused="ended"]');
    await note.waitFor();
    assert.deepEqual(await shownRefusals(page), ['ended']);
    assert.match(await note.innerText(), /Anmeldung ist beendet.*Bitte melden Sie sich erneut an/s);
    assert.equal(await page.locator('#instructor-area').evaluate((d) => d.open), true);
    await assertFocusIn(page, '#instructor-sign-in');
    if (action.shot) await screenshot(page, action.shot);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test('an action sent from another site says so', async () => {
  const page = await instructorAtNewBriefing(app.browser);
  // A page of another origin (a data: URL) posting to the instructor's route.
  await page.goto(
    'data:text/html,' +
      encodeURIComponent(`<form method="post" action="${base}/add-participant/"><button>go</button></form>`),
  );
  await page.click('button');
  const note = page.locator('[data-refused="other-site"]');
  await note.waitFor();
  assert.deepEqual(await shownRefusals(page), ['other-site']);
  assert.match(await note.innerText(), /von einer anderen Website/);
  await screenshot(page, 'refused-words-2-other-site');
  // The session is still there: its own page goes on.
  await page.goto(base + '/new-briefing/');
  await page.locator('#briefing').waitFor();
  assert.equal(await page.getAttribute('#briefing', 'data-counter'), '0', 'no code was issued');
  await page.context().close();
});
