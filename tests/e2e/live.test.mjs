// The page against the running service, whose collector reads the fixture tools: seven
// connections from four programs to five addresses (fixtures/data/tcp.json), two of them on
// ports the service rates as elevated, one to a private address, and an interface whose received
// counter grows by 1,250,000 bytes per second while the sent counter stands still.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, withBrowser, waitForRender, getSnapshot, eventually, viewBox, needleAngle, BASE } from './harness.mjs';

const GREEN = '#20e47c';
const RED = '#ff3048';
const GiB = 1024 ** 3;

// The colour each remote address must get: the first connection to it decides.
const EXPECTED_SPOTS = {
    '2001:db8::10': GREEN,
    '203.0.113.7': GREEN,
    '8.8.8.8': GREEN,
    '192.168.1.20': RED, // port 445
    '198.51.100.23': RED, // port 3389
};

// Waits until the collector has published the fixture's connections.
async function waitForCollector(count) {
    return eventually(
        async () => {
            const s = await getSnapshot();
            return s.total_connections === count && s.capture?.traffic_method ? s : null;
        },
        { timeout: 20000, interval: 250, message: `the collector to publish ${count} connections` },
    );
}

// Hour, minute and second of a timestamp text as a wall clock in Oslo shows them.
function osloTime(text) {
    const parts = new Intl.DateTimeFormat('en-GB', {
        timeZone: 'Europe/Oslo',
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
        hourCycle: 'h23',
        year: 'numeric',
    }).formatToParts(new Date(text));
    const get = (t) => parts.find((p) => p.type === t).value;
    return { hms: `${get('hour')}:${get('minute')}:${get('second')}`, year: get('year') };
}

// Every hotspot with its attributes and the tooltip it opens, read in one go so that a render in
// between cannot mix two drawings.
async function hotspots(page) {
    const list = await page.evaluate(() =>
        [...document.querySelectorAll('#spots circle.hotspot')].map((spot) => {
            spot.dispatchEvent(new MouseEvent('mousemove', { clientX: 300, clientY: 200, bubbles: true }));
            const tip = document.getElementById('tip').innerText;
            spot.dispatchEvent(new MouseEvent('mouseleave'));
            const num = (a) => Number(spot.getAttribute(a));
            return { ip: tip.split('\n')[0], fill: spot.getAttribute('fill'), cx: num('cx'), cy: num('cy'), r: num('r'), tip };
        }),
    );
    return Object.fromEntries(list.map(({ ip, ...rest }) => [ip, rest]));
}

const near = (a, b, eps = 0.01) => Math.abs(a - b) < eps;

describe('with the fixture connections', () => {
    let service;
    before(async () => {
        service = await startService({
            label: 'live',
            env: { PARVEL_FIXTURE_RX_RATE: '1250000', PARVEL_FIXTURE_T0_NS: String(BigInt(Date.now()) * 1000000n) },
        });
        await waitForCollector(7);
    });
    after(async () => {
        await service?.stop();
    });

    test('tiles, clocks and the status box show the live snapshot', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const shown = await page.evaluate(() => ({
                now: lastSnapshot.now,
                values: Object.fromEntries(
                    ['tc', 'ui', 'up', 'al', 'navAlertCount', 'gm', 'mode', 'systemStatusText', 'systemStatusSub'].map((id) => [
                        id,
                        document.getElementById(id).textContent,
                    ]),
                ),
                clock: document.getElementById('clock').textContent,
                clock2: document.getElementById('clock2').textContent,
            }));
            assert.deepEqual(shown.values, {
                tc: '7',
                ui: '5',
                up: '4',
                al: '6', // one new-endpoint alert per connection key
                navAlertCount: '6',
                gm: 'Est.',
                mode: 'PowerShell Get-NetTCPConnection',
                systemStatusText: 'Beskyttet',
                systemStatusSub: '7 aktive forbindelser · 5 IP-er',
            });
            // The service stamps the snapshot in its own zone; the page shows the moment in the
            // browser's zone and locale.
            const { hms, year } = osloTime(shown.now);
            assert.equal(shown.clock, shown.clock2);
            assert.ok(shown.clock.includes(hms) && shown.clock.includes(year), `${shown.clock} for ${shown.now}`);

            // The clocks follow the next snapshot.
            await page.waitForFunction((t) => lastSnapshot.now !== t, shown.now, { timeout: 10000 });
            await page.waitForFunction(() => clock.textContent === clock2.textContent);
            assert.notEqual(await page.textContent('#clock'), shown.clock);
        });
    });

    test('one hotspot and one flow per remote address, in the colour of its first connection', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const spots = await hotspots(page);
            assert.deepEqual(
                Object.fromEntries(Object.entries(spots).map(([ip, s]) => [ip, s.fill])),
                EXPECTED_SPOTS,
            );
            assert.equal(await page.textContent('#mapNote'), '5 hotspots med GeoIP-posisjon og live datastrømlinjer.');

            // The service's own estimate for 203.0.113.7 (23.36, -102.48) is a real position here.
            const est = spots['203.0.113.7'];
            assert.ok(near(est.cx, 215.333) && near(est.cy, 185.111), JSON.stringify(est));
            assert.doesNotMatch(est.tip, /estimert kartplassering/);
            assert.match(est.tip, /^203\.0\.113\.7\nEstimated\nGeoIP disabled by setting - estimated\n/);
            assert.match(est.tip, /browser\.exe\nPID 4321 · TCP · port 443\nStatus: Established\nRisiko: normal \(10\)$/);
            // A private address lies on the home point.
            const priv = spots['192.168.1.20'];
            assert.ok(near(priv.cx, 539.283) && near(priv.cy, 65.798), JSON.stringify(priv));
            assert.match(priv.tip, /Local\/private\nPrivate network\n/);
            assert.match(priv.tip, /svchost\.exe\nPID 900 · TCP · port 445\nStatus: Established\nRisiko: elevated \(70\)$/);

            const flows = await page.$$eval('#flows path.flow', (ps) => ps.map((p) => [p.getAttribute('d'), p.getAttribute('stroke'), Number(p.getAttribute('stroke-width'))]));
            assert.equal(flows.length, 5);
            const toEst = flows.find((f) => f[0].endsWith(' 215.3,185.1'));
            assert.deepEqual(toEst.slice(0, 2), ['M539.3,65.8 Q377.3,58.5 215.3,185.1', GREEN]);
            // Width and radius follow the first connection's flow level (4, or 5 once it has been
            // seen more than ten times).
            const level = await page.evaluate(() => lastSnapshot.connections.find((c) => c.remote_ip === '203.0.113.7').flow_level);
            assert.ok(level === 4 || level === 5, `flow level ${level}`);
            assert.ok(near(toEst[2], 1.4 + level) && est.r === 5 + level, `width ${toEst[2]}, radius ${est.r}, level ${level}`);
            assert.deepEqual(flows.filter((f) => f[1] === RED).length, 2);
        });
    });

    test('clicking a hotspot fills the detail panel with its connection', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await hotspots(page); // the hotspots are there
            const spot = page.locator('#spots circle.hotspot[cx^="215.33"]');
            await spot.dispatchEvent('click');
            const d = await page.evaluate(() => ({
                heading: document.querySelector('#detail h3').textContent,
                rows: Object.fromEntries([...document.querySelectorAll('#detail tr')].map((tr) => [tr.children[0].textContent, tr.children[1].innerText])),
            }));
            assert.equal(d.heading, '203.0.113.7');
            const { 'Først/sist': seen, Lokal: local, ...rest } = d.rows;
            assert.deepEqual(rest, {
                Program: 'browser.exe',
                PID: '4321',
                Protokoll: 'TCP',
                Ekstern: '203.0.113.7:443',
                'Land/org': 'Estimated · GeoIP disabled by setting - estimated',
                Kartposisjon: 'GeoIP-koordinat\n23.3600, -102.4800',
                Status: 'Established',
                Risiko: 'normal (10)',
            });
            assert.match(local, /^10\.0\.0\.5:5000[13]$/);
            assert.match(seen, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
        });
    });

    test('a render keeps the zoom and the position of the map', async () => {
        await withBrowser({}, async (b) => {
            const { page } = b;
            await page.goto(BASE + '/');
            await waitForRender(page);
            for (let i = 0; i < 4; i++) await page.click('text=Zoom inn');
            const box = await page.locator('#mapSvg').boundingBox();
            await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.down();
            await page.mouse.move(box.x + box.width / 2 + 80, box.y + box.height / 2 + 40, { steps: 4 });
            await page.mouse.up();
            const before = await viewBox(page);
            const zoom = await page.textContent('#zoomLevel');
            assert.equal(zoom, '244%');

            const seen = b.snapshotRequests().length;
            await eventually(() => b.snapshotRequests().length >= seen + 2, { message: 'two more refreshes' });
            await page.waitForTimeout(300);
            assert.equal((await viewBox(page)).text, before.text);
            assert.equal(await page.textContent('#zoomLevel'), zoom);
            assert.equal(await page.locator('#spots circle.hotspot').count(), 5);
        });
    });

    test('the speedometers show the live rates and totals', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            // The first traffic sample has no rate yet; the next one has.
            await page.waitForFunction(() => downSpeed.textContent !== '0 B/s', null, { timeout: 15000 });
            const shown = await page.evaluate(() => ({
                texts: ['downSpeed', 'upSpeed', 'downTotal', 'upTotal'].map((id) => document.getElementById(id).textContent),
                traffic: lastSnapshot.traffic,
            }));
            // The service measures the rate over its own sample interval, so the fixture's 1.25 MB/s
            // (1.19 MiB/s) arrives with a little timing jitter; the exact formatting is tested on
            // controlled snapshots.
            const t = shown.traffic;
            assert.ok(Math.abs(t.download_bps - 1250000) < 150000, JSON.stringify(t));
            assert.match(shown.texts[0], /^1\.[0-3] MB\/s$/);
            assert.deepEqual(shown.texts.slice(1), ['0 B/s', shown.texts[2], '10 GB']);
            assert.match(shown.texts[2], /^5\.\d GB$/);
            // 1.25 MB/s is 10 Mbit/s: about -4.8 degrees.
            const down = await needleAngle(page, 'downNeedle');
            assert.ok(Math.abs(down - -4.8) < 3, `down needle at ${down}`);
            assert.equal(await needleAngle(page, 'upNeedle'), -90);
            assert.ok(t.total_downloaded > 5 * GiB && t.total_uploaded === 10 * GiB, JSON.stringify(t));
        });
    });
});

describe('with no outside connections', () => {
    let service;
    before(async () => {
        service = await startService({ data: 'quiet', label: 'live-quiet' });
        await eventually(async () => (await getSnapshot()).capture_mode !== '', { timeout: 20000, message: 'the first capture' });
    });
    after(async () => {
        await service?.stop();
    });

    test('the map says there is nothing to show and the status counts zero', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const shown = await page.evaluate(() => ({
                note: mapNote.textContent,
                spots: document.querySelectorAll('#spots circle.hotspot').length,
                flows: document.querySelectorAll('#flows path').length,
                home: document.querySelectorAll('#spots circle.homeDot').length,
                tiles: [tc.textContent, ui.textContent, up.textContent, al.textContent, mode.textContent],
                status: [systemStatusText.textContent, systemStatusSub.textContent],
            }));
            assert.deepEqual(shown, {
                note: 'Ingen eksterne forbindelser funnet akkurat nå. Start nettaktivitet for å se linjer og hotspots.',
                spots: 0,
                flows: 0,
                home: 1,
                tiles: ['0', '0', '0', '0', 'PowerShell Get-NetTCPConnection'],
                status: ['Beskyttet', '0 aktive forbindelser · 0 IP-er'],
            });
        });
    });
});
