// Every view of the page on live data from the lists fixture (53 connections, a program with 40
// of them, a program name made of markup), at a wide and a narrow window in both themes: what a
// person would see as broken (text spilling out of its card, a page that scrolls sideways, raw
// markup or undefined values), and screenshots saved as artefacts for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, withBrowser, waitForRender, waitForConnections, artifact, BASE } from './harness.mjs';

let service;
before(async () => {
    service = await startService({ data: 'lists', label: 'views' });
    await waitForConnections(53);
});
after(async () => {
    await service?.stop();
});

const VIEWS = ['overview', 'connections', 'programsView', 'alertsView', 'reports', 'settings', 'about'];

// What is wrong with the shown view, as a list of findings.
async function findings(page) {
    return page.evaluate(() => {
        const found = [];
        const view = document.querySelector('.view.active');
        if (document.documentElement.scrollWidth > innerWidth) {
            found.push(`the page scrolls sideways by ${document.documentElement.scrollWidth - innerWidth} px`);
        }
        const text = view.innerText;
        for (const bad of ['undefined', 'NaN', '[object', 'null']) {
            if (text.includes(bad)) found.push(`the view shows "${bad}"`);
        }
        // Markup from the snapshot must show as text, never as elements.
        if (view.querySelector('script, img, b b')) found.push('snapshot markup became elements');
        // Nothing sticks out of its card, except what a scroll box clips on purpose.
        for (const card of view.querySelectorAll('.card, .subCard')) {
            const box = card.getBoundingClientRect();
            for (const e of card.querySelectorAll('*')) {
                if (e.closest('.scrollBox, .mapBox, .reportBox') || !e.getClientRects().length) continue;
                const r = e.getBoundingClientRect();
                if (r.right > box.right + 1 || r.left < box.left - 1) {
                    found.push(`${e.tagName.toLowerCase()}.${e.className} "${e.textContent.slice(0, 30)}" sticks out of its card`);
                    break;
                }
            }
        }
        // Text cut off inside a control.
        for (const e of view.querySelectorAll('.btn, .pill, select, .tab')) {
            if (e.getClientRects().length && e.scrollWidth > e.clientWidth + 1) found.push(`"${e.textContent.trim()}" is cut off`);
        }
        return found;
    });
}

// The whole view in one picture. Wide windows scroll only the content column, so the window is
// made as tall as the content for the picture and put back afterwards.
async function fullShot(page, viewport, file) {
    const extra = await page.evaluate(() => contentArea.scrollHeight - contentArea.clientHeight);
    if (extra > 0) await page.setViewportSize({ width: viewport.width, height: viewport.height + extra });
    await page.screenshot({ path: file, fullPage: true });
    if (extra > 0) await page.setViewportSize(viewport);
}

for (const viewport of [{ width: 1440, height: 900 }, { width: 700, height: 900 }]) {
    test(`${viewport.width}×${viewport.height}: every view in both themes`, async () => {
        await withBrowser({ viewport }, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.waitForFunction(() => tc.textContent === '53');
            // A user's state: a program summary in the detail panel, the alerts tab and a report.
            await page.click('.navBtn[data-view="programsView"]');
            await page.click('#programRowsFull tr:first-child');
            await page.click('.tab:has-text("Varsler")');
            await page.click('.navBtn[data-view="reports"]');
            await page.click('button:has-text("Sikkerhetsrapport")');

            for (const theme of ['dark', 'light']) {
                await page.click(theme === 'dark' ? '#darkBtn' : '#lightBtn');
                for (const view of VIEWS) {
                    await page.click(`.navBtn[data-view="${view}"]`);
                    await page.waitForTimeout(150);
                    assert.equal(await page.$eval('.view.active', (e) => e.id), `view-${view}`);
                    assert.deepEqual(await findings(page), [], `${view} at ${viewport.width} px, ${theme}`);
                    await fullShot(page, viewport, artifact(`view-${view}-${viewport.width}x${viewport.height}-${theme}.png`));
                }
            }
        });
    });
}
