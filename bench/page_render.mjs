// The page's cost in headless Chromium: the time of one render of a snapshot with 2,000
// connections (performance.now around the page's own render function), and the page's heap after
// 500 renders against after 10 (each measured after a forced garbage collection).
//
//   node bench/page_render.mjs PARVEL_EXE [--steps] [--cpuprofile=FILE]
//                                                 (in a network namespace of its own: bench/run.sh)
//
// --steps adds, after the figures above, the median time of each step of render (step_NAME_ms);
// --cpuprofile=FILE saves Chromium's CPU profile of 35 more renders, to open in DevTools. Both run
// after the measurements, so they leave the figures above as they are.
//
// The page comes from the real service; its snapshot requests are answered with a prepared
// snapshots of 2,000 connections (over 600 addresses, 40 programs and 30 countries) that change
// from one render to the next the way a collector cycle changes them. Prints key=value figures.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, '../tests/e2e/node_modules/playwright-core/index.mjs'));
const BASE = 'http://127.0.0.1:8765';
const exe = process.argv[2];
const options = process.argv.slice(3);
const cpuProfile = options.find((o) => o.startsWith('--cpuprofile='))?.slice('--cpuprofile='.length);
const steps = options.includes('--steps');
if (!exe || options.some((o) => o !== '--steps' && !o.startsWith('--cpuprofile='))) {
    console.error('usage: node bench/page_render.mjs PARVEL_EXE [--steps] [--cpuprofile=FILE]');
    process.exit(2);
}

// The functions render calls in turn, each timed on its own in the --steps pass.
const STEPS = ['updateSpeedometers', 'drawMap', 'updateReportStats', 'updateSettings', 'fillConnectionRows',
    'fillConnectionRowsFull', 'fillProgramRows', 'fillProgramRowsFull', 'fillCountryRows', 'fillAlertLists'];

// Snapshot number `cycle` of a machine with n connections: as from one collector cycle to the
// next, every connection's last-seen time and seen count move on, and one in twenty is replaced
// by a new one (another local port).
function snapshotWith(n, cycle = 0) {
    const connections = [];
    for (let i = 0; i < n; i++) {
        const ip = `203.0.${(i % 613) >> 8}.${(i % 613) & 255}`;
        const replaced = i % 20 === cycle % 20;
        connections.push({
            protocol: 'TCP',
            local: `10.0.0.5:${replaced ? 20000 + cycle : 40000 + i}`,
            remote: `${ip}:443`,
            remote_ip: ip,
            remote_port: String([443, 80, 3389, 22][i % 4]),
            state: ['Established', 'TimeWait', 'CloseWait'][i % 3],
            pid: 1000 + (i % 40),
            program: `program-${i % 40}.exe`,
            country: `Country ${i % 30}`,
            org: `Network ${i % 97} AS`,
            lat: ((i * 37) % 160) - 80,
            lon: ((i * 71) % 340) - 170,
            risk: i % 4 === 2 ? 'elevated' : 'normal',
            risk_score: i % 4 === 2 ? 70 : 10,
            first_seen: '2026-12-15T08:00:00+01:00',
            last_seen: `2026-12-15T08:${String(10 + (cycle % 50)).padStart(2, '0')}:00+01:00`,
            seen_count: replaced ? 1 : 1 + (i % 300) + cycle,
            flow_level: 1 + (i % 5),
        });
    }
    const programs = Array.from({ length: 40 }, (_, p) => ({
        program: `program-${p}.exe`, count: n / 40, unique_ips: 16, pids: [1000 + p],
    }));
    const countries = Array.from({ length: 30 }, (_, c) => ({ country: `Country ${c}`, count: Math.round(n / 30), unique_ips: 20 }));
    const alerts = Array.from({ length: 25 }, (_, a) => ({
        level: 'info', title: 'Ny ekstern IP', detail: `program-${a}.exe koblet til 203.0.0.${a}:443`, time: '2026-12-15T08:10:00+01:00',
    }));
    return {
        name: 'Parvel', version: '1.0.14', vendor: 'Korvalt', now: '2026-12-15T08:10:00+01:00',
        connections, programs, countries, alerts,
        traffic: { download_bps: 1250000, upload_bps: 250000, total_downloaded: 1e9, total_uploaded: 2e8, sample_seconds: 2, mode: 'adapter counters' },
        total_connections: n, unique_remote_ips: 613, unique_programs: 40,
        capture_mode: 'PowerShell Get-NetTCPConnection', geo_mode: 'offline estimated GeoIP',
        capture: { method: 'PowerShell Get-NetTCPConnection', process_map_method: 'PowerShell Get-Process', traffic_method: 'Get-NetAdapterStatistics', last_error: '' },
        note: '',
    };
}

async function health() {
    try {
        return (await fetch(BASE + '/api/health', { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
        return false;
    }
}

const data = fs.mkdtempSync(path.join(os.tmpdir(), 'parvel-page-bench-'));
const service = spawn(exe, [], {
    env: {
        ...process.env,
        ProgramData: data,
        PARVEL_GEOLOOKUP: '0',
        PARVEL_FIXTURE_DIR: data,
        PATH: path.join(here, '../tests/fixtures/browser') + path.delimiter + process.env.PATH,
    },
    stdio: 'ignore',
});
let browser;
try {
    const deadline = Date.now() + 20000;
    while (!(await health())) {
        if (Date.now() > deadline) throw new Error('the service did not answer');
        await sleep(100);
    }
    browser = await chromium.launch({
        executablePath: process.env.PARVEL_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-gpu'],
    });
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const body = JSON.stringify(snapshotWith(2000, 0));
    const cycles = Array.from({ length: 8 }, (_, k) => JSON.stringify(snapshotWith(2000, k + 1)));
    await context.route('**/api/snapshot', (route) => route.fulfill({ contentType: 'application/json', body }));
    await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
    const page = await context.newPage();
    await page.goto(BASE + '/');
    await page.waitForFunction(() => typeof lastSnapshot !== 'undefined' && lastSnapshot?.total_connections === 2000);
    // The page's own two-second refresh keeps running; the renders below come on top of it.
    await page.evaluate((texts) => {
        window.benchSnapshots = texts.map((t) => JSON.parse(t));
    }, cycles);

    // Render timing: the page's render function on the parsed snapshots in turn, 30 times after
    // 5 warm-ups;
    // "with layout" also forces the style and layout work the render leaves to the browser.
    const timing = await page.evaluate(() => {
        const plain = [];
        const withLayout = [];
        for (let i = 0; i < 35; i++) {
            const s = benchSnapshots[i % benchSnapshots.length];
            const t0 = performance.now();
            render(s);
            const t1 = performance.now();
            void document.body.offsetHeight;
            const t2 = performance.now();
            if (i >= 5) {
                plain.push(t1 - t0);
                withLayout.push(t2 - t0);
            }
        }
        const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
        return { render: median(plain), max: Math.max(...plain), layout: median(withLayout) };
    });

    const cdp = await context.newCDPSession(page);
    const heapAfter = async (renders) => {
        await page.evaluate(async (n) => {
            for (let i = 0; i < n; i++) {
                render(benchSnapshots[i % benchSnapshots.length]);
                // Let the browser lay out and paint between renders, as it would between refreshes.
                if (i % 10 === 9) await new Promise((r) => requestAnimationFrame(() => r()));
            }
        }, renders);
        await cdp.send('HeapProfiler.collectGarbage');
        await cdp.send('HeapProfiler.collectGarbage');
        const { usedSize } = await cdp.send('Runtime.getHeapUsage');
        const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
        return { mb: usedSize / 1048576, nodes };
    };
    const at10 = await heapAfter(10);
    const at500 = await heapAfter(490);
    console.log(`render_ms=${timing.render.toFixed(1)}`);
    console.log(`render_max_ms=${timing.max.toFixed(1)}`);
    console.log(`render_layout_ms=${timing.layout.toFixed(1)}`);
    console.log(`heap10_mb=${at10.mb.toFixed(2)}`);
    console.log(`heap500_mb=${at500.mb.toFixed(2)}`);
    console.log(`heap_growth_pct=${(((at500.mb - at10.mb) / at10.mb) * 100).toFixed(1)}`);
    console.log(`dom_nodes10=${at10.nodes} dom_nodes500=${at500.nodes}`);

    if (steps) {
        // The page's own functions are globals that render looks up on each call, so each can be
        // wrapped in a timer.
        const medians = await page.evaluate((names) => {
            const times = Object.fromEntries(names.map((name) => [name, []]));
            for (const name of names) {
                const step = window[name];
                window[name] = function (...args) {
                    const t0 = performance.now();
                    try {
                        return step.apply(this, args);
                    } finally {
                        times[name].push(performance.now() - t0);
                    }
                };
            }
            for (let i = 0; i < 35; i++) render(benchSnapshots[i % benchSnapshots.length]);
            const median = (a) => a.slice(5).sort((x, y) => x - y)[(a.length - 5) >> 1];
            return names.map((name) => [name, median(times[name])]);
        }, STEPS);
        for (const [name, ms] of medians) console.log(`step_${name}_ms=${ms.toFixed(1)}`);
    }
    if (cpuProfile) {
        // A pass of its own: sampling every 0.1 ms slows the page down too much for the timings.
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
        await cdp.send('Profiler.start');
        await page.evaluate(() => {
            for (let i = 0; i < 35; i++) render(benchSnapshots[i % benchSnapshots.length]);
        });
        const { profile } = await cdp.send('Profiler.stop');
        fs.writeFileSync(cpuProfile, JSON.stringify(profile));
    }
} finally {
    await browser?.close();
    service.kill('SIGTERM');
    await new Promise((r) => (service.exitCode !== null ? r() : service.once('exit', r)));
    fs.rmSync(data, { recursive: true, force: true });
}
