// Real connections in the page: the test-host harness opens 150 TCP connections from a program
// named alpha-agent and 90 from beta-sync to peers in network namespaces of its own; the real
// service (with the real stand-ins) and Chromium both run in the harness's host namespace, so the
// page shows exactly those connections. Closing alpha-agent's connections must take them out of
// the page at the next cycle.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-real-'));
const nsFile = path.join(work, 'netns');

// Chromium must run where the service listens: a starter that enters the harness's host
// namespace (named in nsFile once the harness is up) and runs the real browser there.
const starter = path.join(work, 'chromium-in-testhost');
fs.writeFileSync(
    starter,
    `#!/bin/sh\nexec ip netns exec "$(cat '${nsFile}')" ${process.env.PARVEL_CHROMIUM || '/usr/bin/chromium'} "$@"\n`,
    { mode: 0o755 },
);
process.env.PARVEL_CHROMIUM = starter;
const { BASE, withBrowser, eventually } = await import('./harness.mjs');

const ALPHA = 150;
const BETA = 90;
const PEERS = ['10.203.0.2', '10.203.0.3', 'fd70:7276::2', 'fd70:7276::3'];

function exitOf(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
        else child.once('exit', (code) => resolve(code));
    });
}

// Starts the harness with a command that reports its namespace and holders, then waits for a
// stop file. Resolves to the harness's handles, or null when namespaces cannot be made here.
async function startHarness() {
    const ready = path.join(work, 'ready');
    const stop = path.join(work, 'stop');
    const holder = path.join(path.dirname(process.env.PARVEL_EXE), 'bench', 'conn_holder');
    const harness = spawn(
        path.join(root, 'tests/harness/testhost.sh'),
        [
            '-c', `alpha-agent=${ALPHA}`,
            '-c', `beta-sync=${BETA}`,
            '--',
            'sh', '-c',
            'printf "%s\\n%s\\n" "$PARVEL_TESTHOST_NETNS" "$PARVEL_TESTHOST_PIDS" >"$0.tmp" && mv "$0.tmp" "$0"; ' +
                'while [ ! -e "$1" ]; do sleep 0.2; done',
            ready, stop,
        ],
        {
            env: { ...process.env, ...(fs.existsSync(holder) ? { PARVEL_HOLDER: holder } : {}) },
            stdio: ['ignore', 'inherit', 'inherit'],
        },
    );
    const exited = exitOf(harness);
    const deadline = Date.now() + 120000;
    while (!fs.existsSync(ready)) {
        if (harness.exitCode !== null) return harness.exitCode === 77 ? null : assert.fail(`harness exited ${harness.exitCode}`);
        if (Date.now() > deadline) {
            harness.kill('SIGTERM');
            await exited;
            assert.fail('the harness did not get ready within 120 s');
        }
        await sleep(100);
    }
    const [netns, pidList] = fs.readFileSync(ready, 'utf8').split('\n');
    const pids = Object.fromEntries(pidList.trim().split(/\s+/).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
    return {
        netns,
        pids,
        async stop() {
            fs.writeFileSync(stop, '');
            const code = await Promise.race([exited, sleep(30000).then(() => 'timeout')]);
            if (code === 'timeout') {
                harness.kill('SIGTERM');
                await exited;
            }
        },
    };
}

// The real service in the harness's host namespace, with the real stand-ins (found next to the
// executable) and a browser starter that only records what it was asked to open.
async function startServiceIn(netns) {
    const programData = fs.mkdtempSync(path.join(work, 'data-'));
    const log = fs.openSync(path.join(work, 'service.log'), 'a');
    const child = spawn('ip', ['netns', 'exec', netns, process.env.PARVEL_EXE], {
        env: {
            ...process.env,
            PATH: path.join(root, 'tests/fixtures/browser') + path.delimiter + process.env.PATH,
            PARVEL_FIXTURE_DIR: programData,
            PARVEL_GEOLOOKUP: '0',
            ProgramData: programData,
        },
        stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    const exited = exitOf(child);
    await eventually(
        () => {
            assert.equal(child.exitCode, null, 'the service exited; see ' + path.join(work, 'service.log'));
            return spawnSync('ip', ['netns', 'exec', netns, 'curl', '-sf', '-o', '/dev/null', BASE + '/api/health']).status === 0;
        },
        { timeout: 20000, interval: 200, message: 'the service to answer' },
    );
    return {
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                child.kill('SIGTERM');
                await exited;
            }
        },
    };
}

// What the overview shows once the page has rendered a snapshot for which ready(snapshot) holds.
async function overview(page, ready) {
    await page.waitForFunction(
        (src) => typeof lastSnapshot !== 'undefined' && lastSnapshot && new Function('s', 'return ' + src)(lastSnapshot),
        ready,
        { timeout: 20000 },
    );
    return page.evaluate(() => ({
        snapshotTotal: lastSnapshot.total_connections,
        tiles: Object.fromEntries(['tc', 'ui', 'up', 'al', 'mode'].map((id) => [id, document.getElementById(id).textContent])),
        spots: [...document.querySelectorAll('#spots circle.hotspot')].map((spot) => {
            spot.dispatchEvent(new MouseEvent('mousemove', { clientX: 300, clientY: 200, bubbles: true }));
            const ip = document.getElementById('tip').innerText.split('\n')[0];
            spot.dispatchEvent(new MouseEvent('mouseleave'));
            return ip;
        }),
        programs: [...document.querySelectorAll('#progRows tr')].map((tr) => [...tr.cells].map((td) => td.textContent.trim())),
        rows: document.querySelectorAll('#rows tr').length,
    }));
}

test('real connections from two programs in the page, and gone after they close', { timeout: 300000 }, async (t) => {
    const harness = await startHarness();
    if (!harness) {
        t.skip('network namespaces cannot be made here');
        return;
    }
    fs.writeFileSync(nsFile, harness.netns);
    let service;
    try {
        service = await startServiceIn(harness.netns);
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            const first = await overview(page, `s.total_connections === ${ALPHA + BETA}`);
            assert.deepEqual(first.tiles, {
                tc: String(ALPHA + BETA),
                ui: String(PEERS.length),
                up: '2',
                // One new-endpoint alert per program, peer and port: 2 programs x 4 peers x 2 ports.
                al: '16',
                mode: 'PowerShell Get-NetTCPConnection',
            });
            assert.deepEqual([...first.spots].sort(), [...PEERS].sort(), 'one hotspot per peer address');
            assert.deepEqual(first.programs, [
                ['alpha-agent.exe', String(ALPHA), String(PEERS.length)],
                ['beta-sync.exe', String(BETA), String(PEERS.length)],
            ]);
            assert.ok(first.rows > 0, 'the active connection table lists connections');

            // The programs view names each program's process.
            await page.click('.navBtn[data-view="programsView"]');
            const programRows = await page.$$eval('#programRowsFull tr', (trs) => trs.map((tr) => tr.textContent));
            const alphaRow = programRows.find((r) => r.includes('alpha-agent.exe'));
            const betaRow = programRows.find((r) => r.includes('beta-sync.exe'));
            assert.ok(alphaRow?.includes(String(harness.pids['alpha-agent'])), alphaRow);
            assert.ok(betaRow?.includes(String(harness.pids['beta-sync'])), betaRow);
            await page.click('.navBtn[data-view="overview"]');

            // alpha-agent closes every connection; the next cycle no longer has them. The closing
            // side's sockets linger a while in TIME_WAIT, owned by no process, so they may still
            // be counted, but never under alpha-agent.
            process.kill(harness.pids['alpha-agent'], 'SIGUSR1');
            const later = await overview(page, `!s.programs.some((p) => p.program === 'alpha-agent.exe')`);
            assert.equal(later.tiles.tc, String(later.snapshotTotal));
            assert.ok(later.snapshotTotal >= BETA && later.snapshotTotal <= ALPHA + BETA, String(later.snapshotTotal));
            assert.ok(!later.programs.some((row) => row[0] === 'alpha-agent.exe'), JSON.stringify(later.programs));
            assert.deepEqual(
                later.programs.find((row) => row[0] === 'beta-sync.exe'),
                ['beta-sync.exe', String(BETA), String(PEERS.length)],
            );
            assert.deepEqual([...later.spots].sort(), [...PEERS].sort());
        });
    } finally {
        await service?.stop();
        await harness.stop();
        fs.rmSync(work, { recursive: true, force: true });
    }
});
