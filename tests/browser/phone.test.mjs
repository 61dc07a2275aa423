// A phone session in a real browser, inside a network namespace of its own
// (tests/support/netns-run.sh), where 10.77.0.1 is a private address of the
// machine: the desktop page opens the session, a phone browser claims it from
// the address's fragment and is approved and remembered; nobody else gets in.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { test } from 'node:test';

import { freshDir, launchBrowser, openDesktop, openPhone, startAgent } from './harness.mjs';

const address = '10.77.0.1';

test('a phone claims, is approved and remembered; a second browser gets nothing', async () => {
  const dataDir = freshDir('tavorin-phone-browser');
  const agent = await startAgent(dataDir);
  const browsers = [];
  try {
    const desktopBrowser = await launchBrowser();
    browsers.push(desktopBrowser);
    const desktop = await openDesktop(desktopBrowser.context, agent);

    const opened = await desktop.evaluate((a) => window.tavorin.phoneOpen(a), address);
    assert.equal(opened.status, 200, JSON.stringify(opened.body));
    const url = opened.body.session.url;
    assert.match(url, /^http:\/\/10\.77\.0\.1:\d+\/mobile\/#[0-9a-f]{32}$/);

    const phoneBrowser = await launchBrowser();
    browsers.push(phoneBrowser);
    const phone = await openPhone(phoneBrowser.context, url);
    assert.equal(await phone.evaluate(() => window.phone.claimStatus), 200);
    assert.equal(await phone.evaluate(() => window.phone.phase), 'pending');
    const shown = await phone.locator('#code').textContent();
    const view = await desktop.evaluate(() => window.tavorin.phoneView());
    assert.equal(view.status, 200);
    assert.equal(view.body.session.phase, 'pending');
    assert.equal(shown, view.body.session.code, 'both screens show the same code');
    assert.deepEqual(await phone.evaluate(() => window.__violations), []);

    const approved = await desktop.evaluate((code) => window.tavorin.phoneApprove(code), shown);
    assert.equal(approved.status, 200, JSON.stringify(approved.body));
    await phone.waitForFunction(() => window.phone.phase === 'approved' && window.phone.remembered,
      null, { timeout: 10000 });
    await phone.evaluate(() => window.phone.poll());
    const jar = await phoneBrowser.context.cookies(new URL(url).origin + '/mobile/');
    const remember = jar.find((c) => c.name.startsWith('tavorin_remember_'));
    assert.ok(remember, JSON.stringify(jar));
    assert.equal(remember.httpOnly, true);
    assert.equal(remember.sameSite, 'Strict');
    assert.equal(remember.path, '/mobile/');
    assert.equal(remember.secure, false);
    assert.equal(await phone.evaluate(() => document.cookie), '', 'the page cannot read its cookies');

    // Another browser with the same address: the invite is spent, the state is closed to it.
    const otherBrowser = await launchBrowser();
    browsers.push(otherBrowser);
    const other = await openPhone(otherBrowser.context, url);
    assert.equal(await other.evaluate(() => window.phone.claimStatus), 403);
    assert.equal(await other.evaluate(async () => (await fetch('/mobile/state')).status), 403);
    assert.equal(await other.evaluate(() => window.phone.code), null);

    // Close and open again: the remembered phone comes back without a code.
    const closed = await desktop.evaluate(() => window.tavorin.phoneClose());
    assert.equal(closed.status, 200);
    assert.equal(closed.body.session, null);
    const reopened = await desktop.evaluate((a) => window.tavorin.phoneOpen(a), address);
    assert.equal(reopened.status, 200);
    const back = await openPhone(phoneBrowser.context, reopened.body.session.url);
    assert.equal(await back.evaluate(() => window.phone.claimStatus), 200);
    assert.equal(await back.evaluate(() => window.phone.phase), 'approved');
    assert.equal(await back.evaluate(() => window.phone.remembered), true);
    const after = await desktop.evaluate(() => window.tavorin.phoneView());
    assert.equal(after.body.session.phase, 'approved');
    assert.equal(after.body.remembered_browsers.length, 1);
  } finally {
    for (const b of browsers) await b.close();
    const stopped = await agent.stop();
    rmSync(dataDir, { recursive: true, force: true });
    assert.equal(stopped.code, 0, `agent exit: ${JSON.stringify(stopped)}`);
  }
});
