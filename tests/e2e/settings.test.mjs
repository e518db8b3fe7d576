// The settings view against the running service (the seven fixture connections of live.test.mjs,
// all with real positions) and on controlled snapshots for what the service cannot produce
// (estimated positions, empty method texts); and the about view.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService, withBrowser, waitForRender, waitForConnections, controlSnapshots, BASE } from './harness.mjs';

// Freezes the page's clock, so the refresh timer fires only when the test lets time pass.
async function freezeClock(page) {
    const start = new Date('2026-03-01T12:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
}

// Lets `ms` of page time pass and returns how many snapshot requests that started.
async function requestsDuring(b, ms) {
    const before = b.snapshotRequests().length;
    await b.page.clock.runFor(ms);
    await sleep(300); // the request event reaches the test asynchronously
    return b.snapshotRequests().length - before;
}

async function settingsState(page) {
    return page.evaluate(() => {
        const select = document.getElementById('refreshInterval');
        return {
            estimated: estimatedBtn.textContent,
            flows: flowsBtn.textContent,
            interval: select.selectedIndex === -1 ? null : select.options[select.selectedIndex].textContent,
            sources: ['settingsCapture', 'settingsProcessMap', 'settingsTraffic', 'settingsGeo', 'captureStatusFull'].map((id) => document.getElementById(id).textContent),
        };
    });
}

async function mapCounts(page) {
    return page.evaluate(() => ({
        spots: document.querySelectorAll('#spots circle.hotspot').length,
        flows: document.querySelectorAll('#flows path').length,
        note: mapNote.textContent,
    }));
}

const openSettings = (page) => page.click('.navBtn[data-view="settings"]');

describe('with the fixture connections', () => {
    let service;
    before(async () => {
        service = await startService({ label: 'settings' });
        await waitForConnections(7);
    });
    after(async () => {
        await service?.stop();
    });

    test('a fresh browser shows the defaults, and the data sources once the first snapshot is in', async () => {
        await withBrowser({}, async ({ page, context }) => {
            // The first snapshot is held back until the defaults have been read.
            let release;
            const held = new Promise((resolve) => {
                release = resolve;
            });
            await context.route('**/api/snapshot', async (route) => {
                await held;
                await route.continue();
            });
            await page.goto(BASE + '/');
            await openSettings(page);
            assert.deepEqual(await settingsState(page), { estimated: 'På', flows: 'På', interval: '2 sek', sources: ['–', '–', '–', '–', '–'] });

            release();
            await waitForRender(page);
            assert.deepEqual(await settingsState(page), {
                estimated: 'På',
                flows: 'På',
                interval: '2 sek',
                sources: [
                    'PowerShell Get-NetTCPConnection',
                    'PowerShell Get-Process',
                    'PowerShell Get-NetAdapterStatistics',
                    'offline estimated GeoIP',
                    'PowerShell Get-NetTCPConnection',
                ],
            });
        });
    });

    test('"10 sek" takes effect from the next tick and survives a reload', async () => {
        await withBrowser({}, async (b) => {
            const { page } = b;
            await freezeClock(page);
            await page.goto(BASE + '/');
            await waitForRender(page);
            await openSettings(page);
            await sleep(300);
            await page.selectOption('#refreshInterval', { label: '10 sek' });
            assert.equal(await page.evaluate(() => localStorage.getItem('parvel-refresh-ms')), '10000');
            assert.equal(await requestsDuring(b, 9990), 0, 'no request at the change nor on the old 2 s period');
            assert.equal(await requestsDuring(b, 10), 1);

            await page.reload();
            await waitForRender(page);
            await sleep(300);
            assert.equal((await settingsState(page)).interval, '10 sek');
            assert.equal(await requestsDuring(b, 9990), 0);
            assert.equal(await requestsDuring(b, 10), 1);

            // A stored period that is none of the four options leaves the list without a choice.
            await page.evaluate(() => localStorage.setItem('parvel-refresh-ms', '3000'));
            await page.reload();
            await waitForRender(page);
            assert.equal((await settingsState(page)).interval, null);
        });
    });

    test('switching the flow lines off removes every line at once and leaves the hotspots', async () => {
        await withBrowser({}, async (b) => {
            const { page } = b;
            await page.goto(BASE + '/');
            await waitForRender(page);
            const before = await mapCounts(page);
            assert.deepEqual([before.spots, before.flows], [5, 5]);
            await openSettings(page);
            // The click and the drawing it causes, in one turn with no render in between.
            const requests = b.snapshotRequests().length;
            const after = await page.evaluate(() => {
                flowsBtn.click();
                return { button: flowsBtn.textContent, flows: document.querySelectorAll('#flows path').length, spots: document.querySelectorAll('#spots circle.hotspot').length, note: mapNote.textContent };
            });
            assert.deepEqual(after, { button: 'Av', flows: 0, spots: 5, note: before.note });
            assert.ok(b.snapshotRequests().length - requests <= 1, 'at most the timer\'s own request');
            // The next renders keep honouring the choice.
            await page.waitForFunction((n) => lastSnapshot.now !== n, await page.evaluate(() => lastSnapshot.now), { timeout: 10000 });
            assert.deepEqual(await mapCounts(page), { spots: 5, flows: 0, note: before.note });
            await page.click('#flowsBtn');
            assert.deepEqual(await mapCounts(page), before);
            assert.equal(await page.textContent('#flowsBtn'), 'På');
        });
    });
});

describe('on controlled snapshots', () => {
    let service;
    before(async () => {
        service = await startService({ data: 'quiet', label: 'settings-controlled' });
    });
    after(async () => {
        await service?.stop();
    });

    const conn = (ip, lat, lon) => ({ remote_ip: ip, remote_port: '443', program: 'app.exe', lat, lon, risk: 'normal', flow_level: 3 });
    const mixed = { now: '2026-03-01T12:00:02+01:00', connections: [conn('203.0.113.7', 0, 0), conn('198.51.100.4', 59.9, 10.7)], total_connections: 2 };

    test('reset restores the map options and the period, not the theme nor the acknowledgement', async () => {
        await withBrowser({}, async (b) => {
            const { page, context } = b;
            await controlSnapshots(context, mixed);
            await freezeClock(page);
            await page.goto(BASE + '/');
            await waitForRender(page);
            await openSettings(page);
            assert.deepEqual(await mapCounts(page).then((m) => [m.spots, m.flows]), [2, 2]);

            await page.click('#estimatedBtn');
            await page.click('#flowsBtn');
            await page.selectOption('#refreshInterval', '5000');
            await page.click('#view-settings button:has-text("Light")');
            await page.evaluate(() => ackAlerts());
            const ack = await page.evaluate(() => localStorage.getItem('parvel-alerts-ack'));
            assert.deepEqual(await settingsState(page).then((s) => [s.estimated, s.flows, s.interval]), ['Av', 'Av', '5 sek']);
            assert.deepEqual(await mapCounts(page).then((m) => [m.spots, m.flows]), [1, 0]);

            // The settings view's theme buttons set the theme; only the top bar's are marked.
            const marks = await page.evaluate(() => ({
                theme: document.documentElement.dataset.theme,
                marked: [...document.querySelectorAll('.btn.active')].map((e) => e.id),
            }));
            assert.deepEqual(marks, { theme: 'light', marked: ['lightBtn'] });

            const requests = b.snapshotRequests().length;
            await page.click('button:has-text("Tilbakestill dashboardvalg")');
            assert.deepEqual(await settingsState(page).then((s) => [s.estimated, s.flows, s.interval]), ['På', 'På', '2 sek']);
            const stored = await page.evaluate(() => ({
                period: localStorage.getItem('parvel-refresh-ms'),
                estimated: localStorage.getItem('parvel-showEstimated'),
                flows: localStorage.getItem('parvel-showFlows'),
                theme: localStorage.getItem('parvel-theme'),
                shownTheme: document.documentElement.dataset.theme,
                ack: localStorage.getItem('parvel-alerts-ack'),
            }));
            assert.deepEqual(stored, { period: '2000', estimated: null, flows: null, theme: 'light', shownTheme: 'light', ack });
            // The map is redrawn from the last snapshot at once, estimated hotspot and lines included.
            assert.deepEqual(await mapCounts(page).then((m) => [m.spots, m.flows]), [2, 2]);
            await sleep(300);
            assert.equal(b.snapshotRequests().length, requests, 'the reset itself fetches nothing');
            // The timer runs at 2 s again, counted from the reset.
            assert.equal(await requestsDuring(b, 1990), 0);
            assert.equal(await requestsDuring(b, 10), 1);
        });
    });

    test('each data source shows its first non-empty source, else a dash', async () => {
        const cases = [
            [
                { capture: { method: 'PowerShell Get-NetTCPConnection', process_map_method: 'tasklist fallback', traffic_method: 'netstat -e fallback' }, capture_mode: 'x', traffic: { mode: 'y' }, geo_mode: 'external GeoIP enabled' },
                ['PowerShell Get-NetTCPConnection', 'tasklist fallback', 'netstat -e fallback', 'external GeoIP enabled', 'x'],
            ],
            [
                { capture: { method: '', process_map_method: '', traffic_method: '' }, capture_mode: 'netstat -ano fallback', traffic: { mode: 'interface counters unavailable' }, geo_mode: '' },
                ['netstat -ano fallback', '–', 'interface counters unavailable', '–', 'netstat -ano fallback'],
            ],
            [{ capture: null, traffic: null }, ['–', '–', '–', '–', '–']],
            [{ capture: { method: '<b>m</b>' }, capture_mode: '' }, ['<b>m</b>', '–', '–', '–', '–']],
        ];
        await withBrowser({}, async ({ page, context }) => {
            const control = await controlSnapshots(context, {});
            await page.goto(BASE + '/');
            await waitForRender(page);
            for (const [fields, sources] of cases) {
                await control.show(page, { now: '2026-03-01T12:00:02+01:00', ...fields });
                assert.deepEqual((await settingsState(page)).sources, sources, JSON.stringify(fields));
            }
        });
    });

    test('the about view', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.click('.navBtn[data-view="about"]');
            const about = await page.evaluate(() => {
                const view = document.getElementById('view-about');
                return {
                    note: view.querySelector('.cardHead .muted').textContent,
                    cards: [...view.querySelectorAll('.subCard')].map((c) => [c.querySelector('h3').textContent, c.classList.contains('wide')]),
                    facts: [...view.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
                    bold: [...view.querySelectorAll('p > b')].map((b) => b.textContent),
                    lists: [...view.querySelectorAll('ul')].map((ul) => [...ul.children].map((li) => li.textContent)),
                };
            });
            assert.deepEqual(about, {
                note: 'Vantorel · Korvalt',
                cards: [['Produkt', false], ['Morvikan', false], ['Bruksområde', false], ['Avgrensning', false], ['Teknisk notat', true]],
                facts: [['Produktnavn', 'Parvel'], ['Fullt navn', 'Vantorel'], ['Leverandør', 'Korvalt'], ['Versjon', '1.0.14']],
                bold: ['Parvel – Vantorel', 'Morvikan'],
                lists: [
                    ['lokal oversikt over aktive forbindelser', 'kontroll av programmer som kontakter eksterne IP-er', 'grunnlag for feilsøking, sikkerhetsvurdering og dokumentasjon', 'rapportering og CSV-eksport av metadata'],
                    ['Programmet er ikke et skjult overvåkingsverktøy.', 'Bruk bør skje på egne enheter eller med gyldig samtykke/hjemmel.', 'Eksakte byte-tellere per ekstern IP krever Enhanced Capture-modul.', 'GeoIP kan være omtrentlig, særlig ved CDN, VPN, proxy og anycast.'],
                ],
            });
        });
    });
});
