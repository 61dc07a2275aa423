// What every browser test needs: the agent of this build on a temporary data
// folder, Debian's chromium with a fresh profile, and a stop that checks the
// agent's exit status. Everything listens and connects on 127.0.0.1 only.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

export const webDir = join(here, 'web');

// The agent binary: TAVORIN_AGENT (ctest sets it to the build's own), else the ASan build.
export const agentBinary =
  process.env.TAVORIN_AGENT ?? join(here, '..', '..', 'build', 'asan', 'src', 'agent', 'tavorin-agent');

export function freshDir(prefix) {
  return mkdtempSync(join(tmpdir(), `${prefix}-`));
}

// Starts the agent and waits for its ready line; `origin` is the one it prints.
export async function startAgent(dataDir, { web = webDir } = {}) {
  const child = spawn(agentBinary, [
    '--data-dir', dataDir, '--http-port', '0', '--tcp-port', '0', '--no-mdns', '--web-dir', web,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const origin = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`no ready line within 30 s: ${stderr}`)), 30000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /ready at (http:\/\/127\.0\.0\.1:\d+)/.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      reject(new Error(`agent ended before its ready line: ${stderr}`));
    });
  });
  const port = Number(new URL(origin).port);
  return {
    origin,
    port,
    host: `127.0.0.1:${port}`,
    // SIGTERM, then the exit status (0 expected) and what it wrote to stderr.
    async stop() {
      child.kill('SIGTERM');
      let timer;
      const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 30000); });
      const result = await Promise.race([exited, timeout]);
      clearTimeout(timer);
      if (result === null) {
        child.kill('SIGKILL');
        return { code: null, signal: 'timeout', stderr };
      }
      return { ...result, stderr };
    },
  };
}

// The agent's answer to a plain request from node, as a page of its own would send it.
export async function agentFetch(agent, path, init = {}) {
  const response = await fetch(agent.origin + path, init);
  const text = await response.text();
  return { status: response.status, text, json: text ? JSON.parse(text) : null };
}

// Debian's chromium: never a browser that a tool downloaded.
export function chromiumPath() {
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(folder, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium is not on PATH: install the Debian package chromium (scripts/install-deps.sh)');
}

const chromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Only loopback: no proxy from the environment either.
  '--no-proxy-server',
];

// A headless chromium on a fresh profile folder; `close()` removes the folder.
export async function launchBrowser(extraArgs = []) {
  const profile = freshDir('tavorin-chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [...chromiumFlags, ...extraArgs],
    acceptDownloads: true,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The agent's own page on `context`, once it has its token (or failed to get it).
export async function openDesktop(context, agent) {
  const page = await context.newPage();
  await page.goto(`${agent.origin}/`);
  await page.waitForFunction(() => window.tavorin?.ready || window.tavorin?.failure, null, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.tavorin.failure), undefined);
  return page;
}

// A phone browser's page on `url`, once its claim has been answered; policy
// violations are recorded in window.__violations.
export async function openPhone(context, url) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(url);
  await page.waitForFunction(() => window.phone?.claimStatus !== null && window.phone?.claimStatus !== undefined,
    null, { timeout: 20000 });
  return page;
}
