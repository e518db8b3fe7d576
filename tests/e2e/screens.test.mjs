// The overview at the three window sizes the layout is built for, in both themes, on live data:
// the layout rules that make the page usable at each width, and screenshots saved as artefacts
// for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, withBrowser, waitForRender, getSnapshot, eventually, artifact, BASE } from './harness.mjs';

let service;
before(async () => {
    service = await startService({
        label: 'screens',
        env: { PARVEL_FIXTURE_RX_RATE: '1250000', PARVEL_FIXTURE_T0_NS: String(BigInt(Date.now()) * 1000000n) },
    });
    await eventually(async () => (await getSnapshot()).traffic?.download_bps > 0, {
        timeout: 20000,
        message: 'a live snapshot with traffic',
    });
});
after(async () => {
    await service?.stop();
});

// What each width must look like.
const SIZES = [
    { width: 1440, height: 900, navColumns: 1, rowsSideBySide: true, speedSideBySide: true, tilesPerRow: 2, mapHeight: 440, pageScrolls: false, logo: 124, topbarStacked: false },
    { width: 1100, height: 800, navColumns: 3, rowsSideBySide: false, speedSideBySide: true, tilesPerRow: 2, mapHeight: 440, pageScrolls: true, logo: 124, topbarStacked: false },
    { width: 700, height: 900, navColumns: 1, rowsSideBySide: false, speedSideBySide: false, tilesPerRow: 1, mapHeight: 330, pageScrolls: true, logo: 96, topbarStacked: true },
];

async function layout(page) {
    return page.evaluate(() => {
        const rect = (e) => e.getBoundingClientRect();
        const distinct = (xs) => new Set(xs.map((x) => Math.round(x))).size;
        const row1 = document.querySelector('.row1');
        const [mapCard, sideCol] = row1.children;
        const speedCards = [...document.querySelectorAll('.speedCard')];
        const dialsInside = speedCards.every((card) => {
            const c = rect(card);
            const d = rect(card.querySelector('.dial'));
            return d.left >= c.left - 0.5 && d.right <= c.right + 0.5 && d.width > 100;
        });
        const tiles = [...document.querySelectorAll('.tile')];
        const title = rect(document.querySelector('.topTitle'));
        const actions = rect(document.querySelector('.topActions'));
        const logo = document.querySelector('.logoFrame img');
        return {
            overflowX: document.documentElement.scrollWidth - innerWidth,
            pageScrolls: document.documentElement.scrollHeight > innerHeight + 1,
            navColumns: distinct([...document.querySelectorAll('.navBtn')].map((b) => rect(b).left)),
            rowsSideBySide: Math.abs(rect(mapCard).top - rect(sideCol).top) < 1 && rect(mapCard).right <= rect(sideCol).left,
            speedSideBySide: Math.abs(rect(speedCards[0]).top - rect(speedCards[1]).top) < 1,
            tilesPerRow: tiles.filter((t) => Math.abs(rect(t).top - rect(tiles[0]).top) < 1).length,
            dialsInside,
            tileValuesFit: [...document.querySelectorAll('.tileValue, .speedValue')].every((e) => e.scrollWidth <= e.clientWidth + 1),
            mapHeight: Math.round(rect(document.getElementById('map')).height),
            logo: Math.round(rect(document.querySelector('.logoFrame')).width),
            logoLoaded: logo.complete && logo.naturalWidth > 0,
            topbarStacked: actions.top >= title.bottom,
            noteInsideMap: rect(document.getElementById('mapNote')).right <= rect(document.getElementById('map')).right,
        };
    });
}

// The map card at 800 % over northern Europe and over the Mediterranean, for a person to judge
// whether the outline stays recognisable; the view is put back afterwards.
async function zoomedShots(page, theme) {
    for (const [name, fx, fy] of [['nordic', 0.539, 0.16], ['mediterranean', 0.54, 0.3]]) {
        for (let i = 0; i < 10; i++) await page.click('text=Zoom inn');
        await page.evaluate(([x, y]) => {
            mapView.x = x * 1000 - mapView.w / 2;
            mapView.y = y * 500 - mapView.h / 2;
            applyMapView();
        }, [fx, fy]);
        assert.equal(await page.textContent('#zoomLevel'), '800%');
        await page.locator('#map').screenshot({ path: artifact(`map-800-${name}-${theme}.png`) });
        await page.click('text=Tilbakestill kart');
    }
}

for (const size of SIZES) {
    test(`${size.width}×${size.height}: the overview holds its layout in both themes`, async () => {
        await withBrowser({ viewport: { width: size.width, height: size.height } }, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.waitForFunction(() => tc.textContent === '7' && downSpeed.textContent !== '0 B/s', null, { timeout: 15000 });
            // A selected connection and an open tooltip, as a user would have them.
            const spot = page.locator('#spots circle.hotspot[cx^="215.33"]');
            await spot.dispatchEvent('click');
            for (const theme of ['dark', 'light']) {
                await page.click(theme === 'dark' ? '#darkBtn' : '#lightBtn');
                await page.evaluate(() => {
                    const c = document.querySelector('#spots circle.hotspot[cx^="215.33"]');
                    const r = c.getBoundingClientRect();
                    const at = { clientX: r.x + r.width / 2, clientY: r.y + r.height / 2, bubbles: true };
                    c.dispatchEvent(new MouseEvent('mousemove', at));
                });
                await page.waitForTimeout(200);
                const got = await layout(page);
                const { width, height, ...want } = size;
                assert.deepEqual(
                    got,
                    { overflowX: 0, dialsInside: true, tileValuesFit: true, logoLoaded: true, noteInsideMap: true, ...want },
                    `${width}×${height} ${theme}`,
                );
                await page.screenshot({ path: artifact(`overview-${width}x${height}-${theme}.png`), fullPage: true });
                if (width === 1440) await zoomedShots(page, theme);
            }
        });
    });
}
