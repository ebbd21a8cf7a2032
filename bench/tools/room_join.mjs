// A room joins by one link: phones open the projected room link at once and type their
// names on the phone, key by key, as a person does. Prints how long until every phone
// is at its name form, until every phone has typed, and until every name stands on the
// instructor's roster (which the page follows by itself). A figure; nothing is asserted
// about the time.
// In a network namespace of its own (ports 3306 and 8080 are the machine's), as root:
//   unshare -n bash -c 'ip link set lo up; export QUENDRAL_DB_DIR=$PWD/.data/test; scripts/db start &&
//     QUENDRAL_BIN=$PWD/build/quendral node --test bench/tools/room_join.mjs; scripts/db stop'
//   ROOM_PHONES=20 (phones), ROOM_KEY_MS=120 (between two keystrokes)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  serverAndBrowser, newContext, newPage, phone, instructorAtNewBriefing, decodeQr, sumsUnlessChosen,
} from '../../tests/e2e/fixture.mjs';

const app = serverAndBrowser();
const phones = Number(process.env.ROOM_PHONES || 20);
const keyMs = Number(process.env.ROOM_KEY_MS || 120);

const seconds = (ms) => (ms / 1000).toFixed(1);

test(`${phones} phones join by the room link and type their names`, { timeout: 600_000 }, async () => {
  const ipage = await instructorAtNewBriefing(app.browser);
  await sumsUnlessChosen(ipage);
  await ipage.fill('#room-limit', String(phones));
  await ipage.click('#room-open');
  await ipage.locator('#room .qr-room svg').waitFor();
  const url = await decodeQr(ipage, '#room .qr-room svg');
  // The phones are ready (browser open) before the room link is shown: as in the room.
  const pages = [];
  for (let i = 0; i < phones; i++) pages.push(await newPage(await newContext(app.browser, phone)));

  const start = performance.now();
  let lastJoined = 0;
  await Promise.all(pages.map(async (p, i) => {
    await p.goto(url);
    await p.locator('#participant-form').waitFor();
    lastJoined = Math.max(lastJoined, performance.now() - start);
    await p.locator('#participant-first').pressSequentially(`Vorname${i + 1}`, { delay: keyMs });
    await p.locator('#participant-last').pressSequentially(`Nachname${i + 1}`, { delay: keyMs });
  }));
  const typed = performance.now() - start;
  // Every last name on the roster as the phone typed it, none of the forms sent.
  await ipage.waitForFunction((n) => {
    const values = new Set([...document.querySelectorAll('#participants input[name^="participant-last-"]')].map((e) => e.value));
    for (let i = 1; i <= n; i++) if (!values.has(`Nachname${i}`)) return false;
    return true;
  }, phones, { timeout: 120_000, polling: 100 });
  const shown = performance.now() - start;
  const summary = await ipage.locator('#roster-summary').innerText();

  console.log(`room join: ${phones} phones, ${keyMs} ms between keystrokes`);
  console.log(`  every phone at its name form after  ${seconds(lastJoined)} s`);
  console.log(`  every phone done typing after       ${seconds(typed)} s`);
  console.log(`  every name on the roster after      ${seconds(shown)} s (${summary})`);
  assert.equal(await ipage.locator('#participants .participant[data-number]').count(), phones);
  await Promise.all(pages.map((p) => p.context().close()));
  await ipage.context().close();
});
