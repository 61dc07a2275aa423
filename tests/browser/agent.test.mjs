// The agent's page in a real browser: only the agent's own page, loaded from its
// own address, can use the local API, and file names survive both ways.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { agentFetch, freshDir, launchBrowser, openDesktop, startAgent } from './harness.mjs';

const guardBody = '{"error":"local origin or authentication rejected"}';
const securityHeaders = {
  'content-security-policy':
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
    "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'",
  'x-frame-options': 'DENY',
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'cache-control': 'no-store',
};

// Runs `body` with a started agent on a fresh data folder and a fresh browser,
// then stops both; the agent must exit 0 on SIGTERM.
async function withAgent({ dataDir = freshDir('tavorin-browser'), browserArgs = [] }, body) {
  const agent = await startAgent(dataDir);
  let browser;
  try {
    browser = await launchBrowser(browserArgs);
    await body(agent, browser.context);
  } finally {
    if (browser) await browser.close();
    const stopped = await agent.stop();
    rmSync(dataDir, { recursive: true, force: true });
    assert.equal(stopped.code, 0, `agent exit: ${JSON.stringify(stopped)}`);
  }
}

test("the agent's own page loads cleanly, gets the token and hears one rename once", async () => {
  await withAgent({}, async (agent, context) => {
    const page = await context.newPage();
    const cspMessages = [];
    page.on('console', (m) => {
      if (/content security policy/i.test(m.text())) cspMessages.push(m.text());
    });
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const responses = new Map();
    page.on('response', (r) => responses.set(new URL(r.url()).pathname, r));
    await page.goto(`${agent.origin}/`);
    await page.waitForFunction(() => window.tavorin?.ready && window.tavorin.socketState === 'open',
      null, { timeout: 20000 });

    for (const path of ['/', '/app.js', '/style.css']) {
      const response = responses.get(path);
      assert.ok(response, `${path} was loaded`);
      assert.equal(response.status(), 200, path);
      const headers = await response.allHeaders();
      for (const [name, value] of Object.entries(securityHeaders)) assert.equal(headers[name], value, `${path} ${name}`);
    }

    const seen = await page.evaluate(() => ({ token: window.tavorin.token, protocol: window.tavorin.protocol }));
    const session = await agentFetch(agent, '/api/v1/session', { headers: { 'sec-fetch-site': 'same-origin' } });
    assert.match(seen.token, /^[0-9a-f]{64}$/);
    assert.equal(seen.token, session.json.token);
    assert.equal(seen.protocol, 'tavorin');

    const before = await page.evaluate(() => window.tavorin.changes);
    const renamed = await page.evaluate(() => window.tavorin.rename('Renamed in the browser'));
    assert.equal(renamed.status, 200);
    await page.waitForFunction((n) => window.tavorin.changes === n + 1, before);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.tavorin.changes), before + 1);
    const device = await page.evaluate(() => fetch('/api/v1/device').then((r) => r.json()));
    assert.equal(device.name, 'Renamed in the browser');
    await page.waitForFunction(() => document.getElementById('name').textContent === 'Renamed in the browser');

    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(cspMessages, []);
  });
});

test('a page of another origin gets nothing, even with the real token', async () => {
  const elsewhere = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title><p>another site</p>');
  });
  await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
  try {
    await withAgent({}, async (agent, context) => {
      const name = (await agentFetch(agent, '/api/v1/device')).json.name;
      const token = (await agentFetch(agent, '/api/v1/session', { headers: { 'sec-fetch-site': 'same-origin' } })).json.token;
      const page = await context.newPage();
      const consoleLines = [];
      page.on('console', (m) => consoleLines.push(m.text()));
      await page.goto(`http://127.0.0.1:${elsewhere.address().port}/`);

      const results = await page.evaluate(async ({ origin, token }) => {
        const outcome = (promise) => promise.then(() => 'resolved', () => 'rejected');
        const opaque = async (path) => {
          const r = await fetch(origin + path, { mode: 'no-cors' });
          return { type: r.type, status: r.status, text: await r.text() };
        };
        const socket = await new Promise((resolve) => {
          const s = new WebSocket(`${origin.replace('http', 'ws')}/api/v1/ws`, ['tavorin', token]);
          let opened = false;
          let errored = false;
          s.onopen = () => { opened = true; };
          s.onmessage = () => { opened = true; };
          s.onerror = () => { errored = true; };
          s.onclose = () => resolve({ opened, errored });
        });
        return {
          corsSession: await outcome(fetch(`${origin}/api/v1/session`)),
          corsDevices: await outcome(fetch(`${origin}/api/v1/devices`)),
          opaqueSession: await opaque('/api/v1/session'),
          opaqueDevices: await opaque('/api/v1/devices'),
          rename: await outcome(fetch(`${origin}/api/v1/device`, {
            method: 'PATCH',
            headers: { 'x-tavorin-token': token, 'content-type': 'application/json' },
            body: JSON.stringify({ name: 'Taken over' }),
          })),
          socket,
        };
      }, { origin: agent.origin, token });

      assert.equal(results.corsSession, 'rejected');
      assert.equal(results.corsDevices, 'rejected');
      for (const r of [results.opaqueSession, results.opaqueDevices])
        assert.deepEqual(r, { type: 'opaque', status: 0, text: '' });
      assert.equal(results.rename, 'rejected');
      assert.deepEqual(results.socket, { opened: false, errored: true });

      // The agent's page in a frame of the other site is refused by the browser.
      await page.evaluate((src) => new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.src = src;
        frame.onload = resolve;
        document.body.append(frame);
      }), `${agent.origin}/`);
      const child = page.frames().find((f) => f.parentFrame() === page.mainFrame());
      assert.ok(child);
      assert.notEqual(child.url(), `${agent.origin}/`);
      // The browser reports the refusal on the console, perhaps a moment after the load event.
      for (let i = 0; i < 50 && !consoleLines.some((l) => l.includes("frame-ancestors 'none'")); ++i) await sleep(100);
      assert.ok(consoleLines.some((l) => l.includes("frame-ancestors 'none'")), consoleLines.join('\n'));

      assert.equal((await agentFetch(agent, '/api/v1/device')).json.name, name);
    });
  } finally {
    await new Promise((resolve) => elsewhere.close(resolve));
  }
});

test('a name rebound to the loopback address, and localhost, are refused by the guard', async () => {
  await withAgent({ browserArgs: ['--host-resolver-rules=MAP rebound.example 127.0.0.1'] }, async (agent, context) => {
    const page = await context.newPage();
    const rebound = await page.goto(`http://rebound.example:${agent.port}/`);
    assert.equal(rebound.status(), 403);
    assert.equal(await rebound.text(), guardBody);
    const session = await page.evaluate(() =>
      fetch('/api/v1/session').then(async (r) => ({ status: r.status, text: await r.text() })));
    assert.deepEqual(session, { status: 403, text: guardBody });

    const local = await page.goto(`http://localhost:${agent.port}/`);
    assert.equal(local.status(), 403);
    assert.equal(await local.text(), guardBody);
  });
});

function sql(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

test('a file name with accents and a blank survives the upload and the download', async () => {
  const dataDir = freshDir('tavorin-browser-files');
  // A first run lays out the data folder and the database.
  const first = await startAgent(dataDir);
  assert.equal((await first.stop()).code, 0);

  const database = join(dataDir, 'tavorin.sqlite3');
  const settings = JSON.parse(execFileSync('sqlite3', [database, "SELECT value FROM kv WHERE key = 'settings'"]).toString());
  const peer = 'ab'.repeat(32);
  const name = 'Résumé final.pdf';
  const received = Buffer.from('%PDF-1.4\nreceived from the peer\n');
  const transfer = {
    id: randomUUID(),
    peer_id: peer,
    direction: 'incoming',
    name,
    size: received.length,
    sha256: createHash('sha256').update(received).digest('hex'),
    offset: received.length,
    status: 'completed',
    error: null,
    created_at: Date.now(),
  };
  const trust = { device: { id: peer, name: 'Peer', platform: 'linux' }, key: 'cd'.repeat(32), epoch: 1, revoked: false };
  writeFileSync(join(settings.download_dir, `${transfer.id}-${name}`), received);
  execFileSync('sqlite3', [database], {
    input: `INSERT INTO trust (id, value) VALUES (${sql(peer)}, ${sql(JSON.stringify(trust))});\n` +
      `INSERT INTO transfers (id, peer, value) VALUES (${sql(transfer.id)}, ${sql(peer)}, ${sql(JSON.stringify(transfer))});\n`,
  });

  await withAgent({ dataDir }, async (agent, context) => {
    const page = await openDesktop(context, agent);

    const sent = Buffer.from('%PDF-1.4\nsent by the user\n'.repeat(100));
    await page.setInputFiles('#file', { name, mimeType: 'application/pdf', buffer: sent });
    const upload = await page.evaluate((id) => window.tavorin.uploadChosen(id), peer);
    assert.equal(upload.status, 200, JSON.stringify(upload));
    assert.equal(upload.body.name, name);
    assert.equal(upload.body.size, sent.length);
    assert.equal(upload.body.sha256, createHash('sha256').update(sent).digest('hex'));

    await page.waitForSelector('a.download');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('a.download')]);
    assert.equal(download.suggestedFilename(), name);
    assert.deepEqual(readFileSync(await download.path()), received);

    const limit = await page.evaluate(() => window.tavorin.setLimit(1024 * 1024));
    assert.equal(limit.status, 200);
    const tooLarge = await page.evaluate((id) =>
      window.tavorin.upload(id, new File([new Uint8Array(8 * 1024 * 1024)], 'large.bin')), peer);
    assert.deepEqual(tooLarge, { status: 400, body: { error: 'file exceeds configured limit' } });
  });
});
