// The page while its service is away: opened before the service runs, the service coming up,
// going down again and coming back. The page and the logo are the executable's own bytes, taken
// from it before it is stopped and handed to the browser while nothing listens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startService, withBrowser, eventually, BASE } from './harness.mjs';

const FAILED_CLOCK = 'API ikke tilgjengelig';
const FAILED_NOTE = 'Dashboardet åpnet, men lokal API svarer ikke ennå.';

async function fetchBytes(path) {
    const res = await fetch(BASE + path);
    return { body: Buffer.from(await res.arrayBuffer()), contentType: res.headers.get('content-type') };
}

async function shown(page) {
    return page.evaluate(() => ({
        clock: clock.textContent,
        clock2: clock2.textContent,
        note: mapNote.textContent,
        tiles: ['tc', 'ui', 'up', 'al', 'gm', 'mode'].map((id) => document.getElementById(id).textContent),
        status: [systemStatusText.textContent, systemStatusSub.textContent],
        spots: document.querySelectorAll('#spots circle.hotspot').length,
    }));
}

test('service down at load, then up, down and up again', async () => {
    let service = await startService({ label: 'outage-1' });
    const pageBytes = await fetchBytes('/');
    const logoBytes = await fetchBytes('/assets/parvel-logo.png');
    await service.stop();
    service = null;

    // While nothing listens, every snapshot request is refused; the browser reports each refusal
    // on its console, and those are the only console errors this test accepts.
    const refusedSnapshot = (msg) =>
        /ERR_CONNECTION_REFUSED/.test(msg.text()) && msg.location().url === BASE + '/api/snapshot';
    try {
        await withBrowser({ allowConsole: refusedSnapshot }, async (b) => {
            const { page, context } = b;
            await context.route(BASE + '/', (route) => route.fulfill({ status: 200, headers: { 'content-type': pageBytes.contentType }, body: pageBytes.body }));
            await context.route(BASE + '/assets/parvel-logo.png', (route) =>
                route.fulfill({ status: 200, headers: { 'content-type': logoBytes.contentType }, body: logoBytes.body }),
            );
            await page.goto(BASE + '/');
            await page.waitForFunction((t) => clock.textContent === t, FAILED_CLOCK);
            assert.deepEqual(await shown(page), {
                clock: FAILED_CLOCK,
                clock2: '–',
                note: FAILED_NOTE,
                tiles: ['0', '0', '0', '0', 'Geo', '–'],
                status: ['Beskyttet', 'Alle systemer operative'],
                spots: 0,
            });
            // The timer keeps trying.
            const tries = b.snapshotRequests().length;
            await eventually(() => b.snapshotRequests().length > tries, { message: 'another try' });

            // The service comes up: the next tick fills everything in.
            service = await startService({ label: 'outage-2' });
            await page.waitForFunction(() => tc.textContent === '7', null, { timeout: 20000 });
            let now = await shown(page);
            assert.notEqual(now.clock, FAILED_CLOCK);
            assert.equal(now.clock, now.clock2);
            assert.deepEqual(now.tiles, ['7', '5', '4', '6', 'Est.', 'PowerShell Get-NetTCPConnection']);
            assert.deepEqual(now.status, ['Beskyttet', '7 aktive forbindelser · 5 IP-er']);
            assert.equal(now.note, '5 hotspots med GeoIP-posisjon og live datastrømlinjer.');
            assert.equal(now.spots, 5);

            // The service goes away: the failure texts return and everything else stays as it was.
            await service.stop();
            service = null;
            await page.waitForFunction((t) => clock.textContent === t, FAILED_CLOCK, { timeout: 10000 });
            const during = await shown(page);
            assert.deepEqual(during, { ...now, clock: FAILED_CLOCK, note: FAILED_NOTE });
            assert.equal(await page.evaluate(() => lastSnapshot.total_connections), 7);

            service = await startService({ label: 'outage-3' });
            await page.waitForFunction((t) => clock.textContent !== t, FAILED_CLOCK, { timeout: 10000 });
            now = await shown(page);
            assert.notEqual(now.note, FAILED_NOTE);
            assert.equal(now.tiles[4], 'Est.');
        });
    } finally {
        await service?.stop();
    }
});
