// The page frame: themes, navigation, the settings store and the refresh period.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService, withBrowser, waitForRender, eventually, BASE } from './harness.mjs';

let service;
before(async () => {
    service = await startService({ data: 'quiet', label: 'shell' });
});
after(async () => {
    await service?.stop();
});

const DARK_BG = 'rgb(6, 17, 28)';
const LIGHT_BG = 'rgb(244, 248, 252)';

async function themeState(page) {
    return page.evaluate(() => ({
        attr: document.documentElement.getAttribute('data-theme'),
        bg: getComputedStyle(document.body).backgroundColor,
        dark: document.getElementById('darkBtn').classList.contains('active'),
        light: document.getElementById('lightBtn').classList.contains('active'),
        stored: localStorage.getItem('parvel-theme'),
    }));
}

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

test('a fresh browser: dark theme, overview, 2000 ms period stored, both map options on', async () => {
    await withBrowser({}, async (b) => {
        const { page } = b;
        await freezeClock(page);
        await page.goto(BASE + '/');
        await waitForRender(page);

        assert.deepEqual(await themeState(page), { attr: 'dark', bg: DARK_BG, dark: true, light: false, stored: 'dark' });
        const state = await page.evaluate(() => ({
            period: localStorage.getItem('parvel-refresh-ms'),
            refreshMs,
            estimated: getSetting('showEstimated', true),
            flows: getSetting('showFlows', true),
            storedEstimated: localStorage.getItem('parvel-showEstimated'),
            views: [...document.querySelectorAll('.view.active')].map((v) => v.id),
            buttons: [...document.querySelectorAll('.navBtn.active')].map((v) => v.dataset.view),
            title: document.title,
            lang: document.documentElement.lang,
        }));
        assert.deepEqual(state, {
            period: '2000',
            refreshMs: 2000,
            estimated: true,
            flows: true,
            storedEstimated: null,
            views: ['view-overview'],
            buttons: ['overview'],
            title: 'Parvel – Vantorel',
            lang: 'no',
        });

        // One request at load, then one per 2000 ms of page time.
        await eventually(() => b.snapshotRequests().length === 1, { message: 'the request at load' });
        assert.equal(await requestsDuring(b, 1990), 0);
        assert.equal(await requestsDuring(b, 10), 1);
        assert.equal(await requestsDuring(b, 2000), 1);
        assert.equal(await requestsDuring(b, 4000), 2);
    });
});

test('a stored period that is no usable number runs at 2000 ms and is stored again', async () => {
    const cases = [
        ['abc', 2000],
        ['0', 2000],
        ['', 2000],
        ['-500', 2000],
        ['5000', 5000], // a valid period is kept
    ];
    await withBrowser({}, async (b) => {
        const { page } = b;
        await freezeClock(page);
        await page.goto(BASE + '/');
        await waitForRender(page);
        for (const [stored, period] of cases) {
            await page.evaluate((v) => localStorage.setItem('parvel-refresh-ms', v), stored);
            await page.reload();
            await waitForRender(page);
            await sleep(300);
            assert.equal(await page.evaluate(() => localStorage.getItem('parvel-refresh-ms')), String(period), `stored "${stored}"`);
            assert.equal(await requestsDuring(b, period - 10), 0, `stored "${stored}": no request before ${period} ms`);
            assert.equal(await requestsDuring(b, 10), 1, `stored "${stored}": a request at ${period} ms`);
        }
    });
});

test('setRefreshInterval replaces the timer without refreshing at once', async () => {
    await withBrowser({}, async (b) => {
        const { page } = b;
        await freezeClock(page);
        await page.goto(BASE + '/');
        await waitForRender(page);
        await sleep(300);
        await page.evaluate(() => setRefreshInterval(10000));
        assert.equal(await requestsDuring(b, 0), 0, 'no request at the change itself');
        assert.equal(await requestsDuring(b, 9990), 0, 'the old 2000 ms timer is gone');
        assert.equal(await requestsDuring(b, 10), 1);
        assert.equal(await page.evaluate(() => localStorage.getItem('parvel-refresh-ms')), '10000');
    });
});

test('the light theme survives a reload; an unknown stored theme shows the dark palette unmarked', async () => {
    await withBrowser({}, async ({ page }) => {
        await page.goto(BASE + '/');
        await waitForRender(page);
        await page.click('#lightBtn');
        assert.deepEqual(await themeState(page), { attr: 'light', bg: LIGHT_BG, dark: false, light: true, stored: 'light' });
        await page.reload();
        await waitForRender(page);
        assert.deepEqual(await themeState(page), { attr: 'light', bg: LIGHT_BG, dark: false, light: true, stored: 'light' });

        await page.evaluate(() => localStorage.setItem('parvel-theme', 'blue'));
        await page.reload();
        await waitForRender(page);
        assert.deepEqual(await themeState(page), { attr: 'blue', bg: DARK_BG, dark: false, light: false, stored: 'blue' });

        await page.click('#darkBtn');
        assert.deepEqual(await themeState(page), { attr: 'dark', bg: DARK_BG, dark: true, light: false, stored: 'dark' });
    });
});

test('navigation shows one view at a time with its heading and marks its button', async () => {
    const views = [
        ['connections', 'view-connections', 'Aktive tilkoblinger'],
        ['programsView', 'view-programsView', 'Programmer'],
        ['alertsView', 'view-alertsView', 'Varsler'],
        ['reports', 'view-reports', 'Rapporter'],
        ['settings', 'view-settings', 'Innstillinger'],
        ['about', 'view-about', 'Om Parvel'],
        ['map', 'view-overview', 'Global trafikkoversikt'],
        ['overview', 'view-overview', 'Global trafikkoversikt'],
    ];
    await withBrowser({}, async ({ page }) => {
        await page.goto(BASE + '/');
        await waitForRender(page);
        for (const [button, viewId, heading] of views) {
            await page.click(`.navBtn[data-view="${button}"]`);
            const state = await page.evaluate(() => ({
                views: [...document.querySelectorAll('.view.active')].map((v) => v.id),
                buttons: [...document.querySelectorAll('.navBtn.active')].map((v) => v.dataset.view),
                heading: document.querySelector('.view.active h2').textContent,
                visible: [...document.querySelectorAll('.view')].filter((v) => v.offsetParent !== null).map((v) => v.id),
            }));
            assert.deepEqual(state, { views: [viewId], buttons: [button], heading, visible: [viewId] }, `button ${button}`);
        }
    });
});

test('"◎ Kart" brings the map into view from further down the page', async () => {
    // At this width the sidebar stacks above the content and the page scrolls as a whole.
    await withBrowser({ viewport: { width: 1100, height: 800 } }, async ({ page }) => {
        await page.goto(BASE + '/');
        await waitForRender(page);
        await page.click('.navBtn[data-view="about"]');
        await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
        await page.click('.navBtn[data-view="map"]');
        // Waits for the smooth scroll to come to rest with the map inside the window.
        let previous = null;
        const box = await eventually(async () => {
            const r = await page.evaluate(() => {
                const b = document.getElementById('map').getBoundingClientRect();
                return { top: b.top, bottom: b.bottom, height: innerHeight };
            });
            const resting = previous && previous.top === r.top;
            previous = r;
            return resting && r.top >= 0 && r.bottom <= r.height ? r : null;
        }, { interval: 250, message: 'the map box to scroll into view' });
        // Centred vertically, give or take a few pixels.
        assert.ok(Math.abs(box.top - (box.height - box.bottom)) < 40, JSON.stringify(box));
        assert.equal(await page.$eval('.navBtn.active', (e) => e.dataset.view), 'map');
        assert.equal(await page.$eval('.view.active', (e) => e.id), 'view-overview');
    });
});

test('boolean settings are stored as "1" or "0" and survive a reload', async () => {
    await withBrowser({}, async ({ page }) => {
        await page.goto(BASE + '/');
        await waitForRender(page);
        const read = () =>
            page.evaluate(() => ({
                flows: getSetting('showFlows', true),
                estimated: getSetting('showEstimated', true),
                storedFlows: localStorage.getItem('parvel-showFlows'),
                storedEstimated: localStorage.getItem('parvel-showEstimated'),
            }));
        await page.evaluate(() => toggleSetting('showFlows'));
        await page.evaluate(() => setSetting('showEstimated', false));
        assert.deepEqual(await read(), { flows: false, estimated: false, storedFlows: '0', storedEstimated: '0' });
        await page.reload();
        await waitForRender(page);
        assert.deepEqual(await read(), { flows: false, estimated: false, storedFlows: '0', storedEstimated: '0' });
        await page.evaluate(() => toggleSetting('showFlows'));
        assert.deepEqual(await read(), { flows: true, estimated: false, storedFlows: '1', storedEstimated: '0' });

        // Anything but "1" reads as off; an absent key reads as the default.
        const readings = await page.evaluate(() => {
            localStorage.setItem('parvel-showFlows', 'yes');
            localStorage.removeItem('parvel-showEstimated');
            return [getSetting('showFlows', true), getSetting('showEstimated', true), getSetting('showEstimated', false)];
        });
        assert.deepEqual(readings, [false, true, false]);
    });
});
