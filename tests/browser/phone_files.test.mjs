// Files between a phone browser and the desktop page, in a network namespace of
// its own (tests/support/netns-run.sh) where 10.77.0.1 is a private address of
// the machine; then the desktop forgets the phone.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import { test } from 'node:test';

import { freshDir, launchBrowser, openDesktop, openPhone, startAgent } from './harness.mjs';

const address = '10.77.0.1';
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('files go both ways between a phone and the desktop page; a forgotten phone is shut out', async () => {
  const dataDir = freshDir('tavorin-phone-files');
  const agent = await startAgent(dataDir);
  const browsers = [];
  try {
    const desktopBrowser = await launchBrowser();
    browsers.push(desktopBrowser);
    const desktop = await openDesktop(desktopBrowser.context, agent);
    const opened = await desktop.evaluate((a) => window.tavorin.phoneOpen(a), address);
    assert.equal(opened.status, 200, JSON.stringify(opened.body));
    const url = opened.body.session.url;

    const phoneBrowser = await launchBrowser();
    browsers.push(phoneBrowser);
    const phone = await openPhone(phoneBrowser.context, url);
    const code = await phone.locator('#code').textContent();
    const approved = await desktop.evaluate((c) => window.tavorin.phoneApprove(c), code);
    assert.equal(approved.status, 200, JSON.stringify(approved.body));
    await phone.waitForFunction(() => window.phone.phase === 'approved', null, { timeout: 10000 });

    // The phone sends a file through its file input, as a form.
    const name = 'Résumé final.pdf';
    const sent = Buffer.from('%PDF-1.4\n' + 'x'.repeat(100000) + '\n%%EOF\n');
    await phone.setInputFiles('#file', { name, mimeType: 'application/pdf', buffer: sent });
    const upload = await phone.evaluate(() => window.phone.send());
    assert.equal(upload.status, 200, JSON.stringify(upload.body));
    assert.equal(upload.body.name, name);
    assert.equal(upload.body.size, sent.length);

    // The desktop page downloads it through a link.
    await desktop.evaluate(() => window.tavorin.phoneShowFiles());
    await desktop.waitForSelector('a.phone-download');
    const [fromPhone] = await Promise.all([desktop.waitForEvent('download'), desktop.click('a.phone-download')]);
    assert.equal(fromPhone.suggestedFilename(), name);
    assert.equal(sha256(readFileSync(await fromPhone.path())), sha256(sent));

    // The desktop stages a file; the phone page downloads it likewise.
    const staged = Buffer.from('for the phone '.repeat(5000));
    await desktop.setInputFiles('#stage', { name: 'notes.txt', mimeType: 'text/plain', buffer: staged });
    const stagedAnswer = await desktop.evaluate(() => window.tavorin.phoneStageChosen());
    assert.equal(stagedAnswer.status, 200, JSON.stringify(stagedAnswer.body));
    await phone.waitForSelector('a.download', { timeout: 10000 });
    const [toPhone] = await Promise.all([phone.waitForEvent('download'), phone.click('a.download')]);
    assert.equal(toPhone.suggestedFilename(), 'notes.txt');
    assert.equal(sha256(readFileSync(await toPhone.path())), sha256(staged));

    // Another browser with the address gets nothing of the file.
    const otherBrowser = await launchBrowser();
    browsers.push(otherBrowser);
    const other = await openPhone(otherBrowser.context, url);
    const fileUrl = `/mobile/files/${stagedAnswer.body.id}`;
    assert.equal(await other.evaluate(async (u) => (await fetch(u)).status, fileUrl), 403);

    // Forgetting the phone ends its session; in a new session it needs approval again.
    const recordId = await phone.evaluate(() => window.phone.rememberedId);
    assert.match(recordId, /^[0-9a-f-]{36}$/);
    const forgot = await desktop.evaluate((id) => window.tavorin.phoneForget(id), recordId);
    assert.equal(forgot.status, 200);
    assert.equal(forgot.body.session, null);
    assert.deepEqual(forgot.body.remembered_browsers, []);
    const after = await phone.evaluate(async () => {
      try {
        return (await fetch('/mobile/state')).status;
      } catch {
        return 0;  // the listener is gone: refused
      }
    });
    assert.ok(after === 410 || after === 0, `after forgetting: ${after}`);
    const reopened = await desktop.evaluate((a) => window.tavorin.phoneOpen(a), address);
    assert.equal(reopened.status, 200);
    const back = await openPhone(phoneBrowser.context, reopened.body.session.url);
    assert.equal(await back.evaluate(() => window.phone.claimStatus), 200);
    assert.equal(await back.evaluate(() => window.phone.phase), 'pending');
  } finally {
    for (const b of browsers) await b.close();
    const stopped = await agent.stop();
    rmSync(dataDir, { recursive: true, force: true });
    assert.equal(stopped.code, 0, `agent exit: ${JSON.stringify(stopped)}`);
  }
});
