// Shared set-up of the browser tests: the real dashboard executable fed by the fixture tools, and
// headless Debian Chromium driven by playwright-core.
//
// The service's port is fixed, so every test process runs in a network namespace of its own
// (run.sh) and the tests of one file run one after another. Each test starts its own service and
// browser and stops both by their own handles.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const BASE = 'http://127.0.0.1:8765';
export const FIXTURES = path.join(here, 'fixtures');
export const ARTIFACTS = process.env.PARVEL_E2E_ARTIFACTS || path.resolve(here, '../../build/e2e-artifacts');
const CHROMIUM = process.env.PARVEL_CHROMIUM || '/usr/bin/chromium';

fs.mkdirSync(ARTIFACTS, { recursive: true });

async function health() {
    try {
        const res = await fetch(BASE + '/api/health', { signal: AbortSignal.timeout(1000) });
        return res.ok;
    } catch {
        return false;
    }
}

export async function getSnapshot() {
    const res = await fetch(BASE + '/api/snapshot', { cache: 'no-store' });
    return res.json();
}

// Starts the executable with the fixture tools first on PATH, outside GeoIP lookups off and a
// fresh data directory, and waits until its health endpoint answers.
//   data: fixture data folder name under fixtures/ (default "data")
//   env:  extra environment for the service and, through it, the fixture tools
export async function startService({ data = 'data', env = {}, label = 'service' } = {}) {
    const exe = process.env.PARVEL_EXE;
    if (!exe) throw new Error('PARVEL_EXE must name the parvel executable');
    if (await health()) throw new Error('another service already answers on ' + BASE);

    const programData = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-e2e-'));
    const logPath = path.join(ARTIFACTS, `${label}.log`);
    const log = fs.openSync(logPath, 'a');
    const child = spawn(exe, [], {
        env: {
            ...process.env,
            PATH: path.join(FIXTURES, 'bin') + path.delimiter + process.env.PATH,
            PARVEL_GEOLOOKUP: '0',
            ProgramData: programData,
            PARVEL_FIXTURE_DATA: path.join(FIXTURES, data),
            ...env,
        },
        stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    const deadline = Date.now() + 15000;
    while (!(await health())) {
        if (child.exitCode !== null || child.signalCode !== null) {
            throw new Error(`service exited before it answered; see ${logPath}`);
        }
        if (Date.now() > deadline) {
            child.kill('SIGKILL');
            throw new Error(`service did not answer within 15 s; see ${logPath}`);
        }
        await sleep(100);
    }

    return {
        child,
        programData,
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                child.kill('SIGTERM');
                const done = await Promise.race([exited, sleep(5000).then(() => null)]);
                if (!done) {
                    child.kill('SIGKILL');
                    await exited;
                }
            }
            fs.rmSync(programData, { recursive: true, force: true });
        },
    };
}

// One Chromium per test process, launched on first use with a fresh profile directory of its own
// and closed after the file's last test; every test gets a new browser context in it, which starts
// with empty storage and shares nothing with the contexts before it.
let sharedBrowser = null;
async function browserInstance() {
    sharedBrowser ??= chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [
            '--no-sandbox',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
            '--disable-gpu',
        ],
    });
    return sharedBrowser;
}
after(async () => {
    if (sharedBrowser) await (await sharedBrowser).close();
});

// Opens a new browser context and page. Every request to anything but 127.0.0.1 is blocked and
// recorded, and so are console errors and uncaught page errors; `problems` collects them and the
// caller asserts it empty at the end of the test (assertClean).
//   allowConsole(msg): returns true for console errors the test expects (a refused snapshot
//   request while the service is down)
export async function openBrowser({ viewport = { width: 1440, height: 900 }, allowConsole = () => false, ...options } = {}) {
    const browser = await browserInstance();
    const context = await browser.newContext({ viewport, locale: 'nb-NO', timezoneId: 'Europe/Oslo', ...options });
    const problems = [];
    const requests = [];
    context.on('request', (req) => {
        const url = new URL(req.url());
        requests.push({ url: req.url(), path: url.pathname, at: Date.now() });
        if (url.hostname !== '127.0.0.1' && url.protocol !== 'data:') {
            problems.push('request to another origin: ' + req.url());
        }
    });
    await context.route(
        (url) => url.hostname !== '127.0.0.1' && url.protocol !== 'data:',
        (route) => route.abort('blockedbyclient'),
    );
    context.on('console', (msg) => {
        if (msg.type() === 'error' && !allowConsole(msg)) {
            problems.push(`console error: ${msg.text()} (${msg.location().url})`);
        }
    });
    context.on('weberror', (err) => problems.push('page error: ' + err.error().message));
    const page = await context.newPage();
    return {
        context,
        page,
        problems,
        requests,
        snapshotRequests: () => requests.filter((r) => r.path === '/api/snapshot'),
        async close() {
            await context.close();
        },
    };
}

// Waits until the page has rendered a snapshot (the clock no longer shows its start text or the
// failure text).
export async function waitForRender(page) {
    await page.waitForFunction(() => {
        const t = document.getElementById('clock').textContent;
        return t !== 'starter…' && t !== 'API ikke tilgjengelig';
    });
}

// The map's view box as numbers.
export async function viewBox(page) {
    const vb = await page.getAttribute('#mapSvg', 'viewBox');
    const [x, y, w, h] = vb.split(' ').map(Number);
    return { x, y, w, h, text: vb };
}

export function artifact(name) {
    return path.join(ARTIFACTS, name);
}

// What the page may request: itself, the logo, the snapshot and the CSV export.
const ALLOWED_PATHS = new Set(['/', '/assets/parvel-logo.png', '/api/snapshot', '/api/export.csv']);

export function assertClean(b) {
    assert.deepEqual(b.problems, [], 'console errors, page errors or requests to another origin');
    const stray = b.requests.filter((r) => !ALLOWED_PATHS.has(r.path)).map((r) => r.url);
    assert.deepEqual(stray, [], 'requests beyond the page, the logo, the snapshot and the CSV export');
}

// Opens a browser, runs fn with it, checks the session stayed clean and closes the browser.
export async function withBrowser(options, fn) {
    const b = await openBrowser(options);
    try {
        await fn(b);
        assertClean(b);
    } finally {
        await b.close();
    }
}

// Polls until fn returns a truthy value; returns that value.
export async function eventually(fn, { timeout = 10000, interval = 100, message = 'condition' } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
        last = await fn();
        if (last) return last;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
        await sleep(interval);
    }
}

// The rotation of a speedometer needle in degrees, from its inline transform.
export async function needleAngle(page, id) {
    const transform = await page.$eval('#' + id, (e) => e.style.transform);
    const m = /rotate\((-?[\d.e+-]+)deg\)/.exec(transform);
    assert.ok(m, `needle ${id} has no rotation: ${transform}`);
    assert.match(transform, /translateX\(-50%\)/, 'the needle keeps its horizontal centring');
    return Number(m[1]);
}

// Puts the page's snapshot answers under the test's control: `serve(x)` sets what every later
// request gets (an object is sent as JSON, a string as it is) and `show(x)` also refreshes the page
// and waits for that refresh to finish. Call before the page is loaded.
export async function controlSnapshots(context, initial) {
    let current = initial;
    await context.route('**/api/snapshot', (route) =>
        route.fulfill({
            contentType: 'application/json',
            body: typeof current === 'string' ? current : JSON.stringify(current),
        }),
    );
    return {
        serve(s) {
            current = s;
        },
        async show(page, s) {
            current = s;
            await page.evaluate(() => refresh());
        },
    };
}

// Waits until the service has published `count` connections and returns that snapshot.
export async function waitForConnections(count) {
    return eventually(
        async () => {
            const s = await getSnapshot();
            return s.total_connections === count && s.capture?.traffic_method ? s : null;
        },
        { timeout: 20000, interval: 250, message: `the collector to publish ${count} connections` },
    );
}
