// The instructor saves while the database does not answer (its process stopped): the page
// says the briefing is still being stored, and says stored once the database answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import {
  root, serverAndBrowser, screenshot, addParticipant, fillBriefing, sql, instructorAtNewBriefing,
} from './fixture.mjs';

// A short wait keeps the test short; the page behaves the same with the standard one.
const app = serverAndBrowser({ perTest: true, env: { QUENDRAL_STORE_WAIT_MS: '1500' } });

function allThreadsStopped(pid) {
  return readdirSync(`/proc/${pid}/task`).every((t) => {
    const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'T';
  });
}

// The private database's server process, stopped while fn runs and running again on every
// way out.
async function withDatabaseStopped(fn) {
  const dir = process.env.QUENDRAL_DB_DIR || path.join(root, '.data', 'test');
  const pid = Number(readFileSync(path.join(dir, 'mariadb.pid'), 'utf8').trim());
  assert.match(readFileSync(`/proc/${pid}/comm`, 'utf8'), /^(mariadbd|mysqld)/);
  process.kill(pid, 'SIGSTOP');
  try {
    // kill returns before every thread has stopped; one already woken may still answer.
    const until = Date.now() + 10_000;
    while (!allThreadsStopped(pid)) {
      if (Date.now() > until) throw new Error('the database did not stop');
      await new Promise((r) => setTimeout(r, 1));
    }
    return await fn();
  } finally {
    process.kill(pid, 'SIGCONT');
  }
}

test('saving while the database is stopped says it is still being stored, then stored', async () => {
  const page = await instructorAtNewBriefing(app.browser);
  const numbers = [await addParticipant(page), await addParticipant(page)].map((c) => c.split('-')[0]);
  await fillBriefing(
    page,
    { first: 'Ines', last: 'Keller', date: '2026-12-20', time: '09:30', state: 'Bayern', location: 'Halle 9' },
    { [numbers[0]]: ['Anna', 'Stau', 'Bau AG'], [numbers[1]]: ['Bert', 'Stau', 'Bau AG'] },
  );
  // Nobody has passed: the page asks once before saving.
  page.on('dialog', (d) => d.accept());
  await withDatabaseStopped(async () => {
    await page.click('#save');
    const pending = page.locator('#submit-status #still-storing');
    await pending.waitFor();
    assert.match(await pending.innerText(), /wird noch gespeichert – die Seite sagt Bescheid/);
    await screenshot(page, 'stall-1-still-storing');
  });
  const stored = page.locator('#submit-status #stored-late');
  await stored.waitFor({ timeout: 30_000 });
  assert.match(await stored.innerText(), new RegExp(`Nr\\. ${numbers.join(', ')} sind jetzt gespeichert`));
  await screenshot(page, 'stall-2-stored-late');
  const rows = sql("SELECT participant_first FROM quendral.quendral WHERE location = 'Halle 9' ORDER BY id");
  assert.deepEqual(rows.split('\n').filter((l) => l !== ''), ['Anna', 'Bert']);
  // "Zur Liste" leads to the table with the rows.
  await stored.getByText('Zur Liste').click();
  await page.locator('#table tr[data-id]').first().waitFor();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
