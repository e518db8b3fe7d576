// The world map, the detail panel, the speedometers and the key figures, driven by snapshots that
// the test hands to the page in place of the service's answer, so that each case (an address at
// 0,0, duplicate addresses, missing fields, hostile texts) is exactly what the test says. The page
// itself, its logo and everything else come from the real executable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService, withBrowser, waitForRender, viewBox, needleAngle, BASE } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GREEN = '#20e47c';
const YELLOW = '#ffd22e';
const RED = '#ff3048';
const NOTE_NONE = 'Ingen eksterne forbindelser funnet akkurat nå. Start nettaktivitet for å se linjer og hotspots.';
const noteReal = (n) => `${n} hotspots med GeoIP-posisjon og live datastrømlinjer.`;
const noteEstimated = (n, e) =>
    `${n} hotspots vises. ${e} har estimert kartplassering fordi GeoIP ikke svarte eller fordi IP-en er CDN/anycast.`;

let service;
before(async () => {
    service = await startService({ data: 'quiet', label: 'map' });
});
after(async () => {
    await service?.stop();
});

function conn(fields) {
    return {
        protocol: 'TCP',
        local: '10.0.0.5:50001',
        remote: '',
        remote_ip: '203.0.113.7',
        remote_port: '443',
        state: 'Established',
        pid: 4321,
        program: 'browser.exe',
        country: 'Norway',
        org: 'Example Networks AS',
        lat: 59.9139,
        lon: 10.7522,
        risk: 'normal',
        risk_score: 10,
        first_seen: '2026-03-01T12:00:00+01:00',
        last_seen: '2026-03-01T12:00:02+01:00',
        seen_count: 2,
        flow_level: 4,
        ...fields,
    };
}

function snap(fields = {}) {
    const conns = fields.connections ?? null;
    return {
        name: 'Parvel',
        version: '1.0.14',
        vendor: 'Korvalt',
        now: '2026-03-01T12:00:02+01:00',
        connections: conns,
        programs: [],
        countries: [],
        alerts: null,
        traffic: { download_bps: 0, upload_bps: 0, total_downloaded: 0, total_uploaded: 0, sample_seconds: 0, mode: '' },
        total_connections: conns ? conns.length : 0,
        unique_remote_ips: conns ? new Set(conns.map((c) => c.remote_ip).filter(Boolean)).size : 0,
        unique_programs: 0,
        capture_mode: 'PowerShell Get-NetTCPConnection',
        geo_mode: 'external GeoIP enabled',
        capture: {},
        note: '',
        ...fields,
    };
}

// Opens the page with the snapshot answer under the test's control: `serve(x)` sets what the next
// request gets (an object is sent as JSON, a string as it is) and `show(x)` also refreshes the page
// and waits for that refresh to finish.
async function withPage(options, fn) {
    await withBrowser(options, async (b) => {
        let current = snap();
        await b.context.route('**/api/snapshot', (route) =>
            route.fulfill({
                contentType: 'application/json',
                body: typeof current === 'string' ? current : JSON.stringify(current),
            }),
        );
        const serve = (s) => {
            current = s;
        };
        const show = async (s) => {
            current = s;
            await b.page.evaluate(() => refresh());
        };
        await b.page.goto(BASE + '/');
        await waitForRender(b.page);
        await fn({ ...b, serve, show });
    });
}

async function mapState(page) {
    return page.evaluate(() => ({
        spots: [...document.querySelectorAll('#spots circle.hotspot')].map((c) => ({
            cx: Number(c.getAttribute('cx')),
            cy: Number(c.getAttribute('cy')),
            r: Number(c.getAttribute('r')),
            fill: c.getAttribute('fill'),
            stroke: c.getAttribute('stroke'),
            color: c.style.color,
        })),
        flows: [...document.querySelectorAll('#flows path')].map((p) => ({
            d: p.getAttribute('d'),
            cls: p.getAttribute('class'),
            stroke: p.getAttribute('stroke'),
            width: Number(p.getAttribute('stroke-width')),
            filter: p.getAttribute('filter'),
        })),
        home: document.querySelectorAll('#spots circle.homeDot').length,
        note: document.getElementById('mapNote').textContent,
    }));
}

// Moves the pointer onto the n-th hotspot (without another element in the way) and returns the
// tooltip's text and markup.
async function hoverSpot(page, n, clientX = 300, clientY = 200) {
    const spot = page.locator('#spots circle.hotspot').nth(n);
    await spot.dispatchEvent('mousemove', { clientX, clientY, bubbles: true });
    return page.evaluate(() => {
        const tip = document.getElementById('tip');
        return { text: tip.innerText, html: tip.innerHTML, display: tip.style.display, left: tip.style.left, top: tip.style.top };
    });
}

async function detailRows(page) {
    return page.evaluate(() => ({
        heading: document.querySelector('#detail h3')?.textContent,
        rows: [...document.querySelectorAll('#detail tr')].map((tr) => [
            tr.children[0].textContent,
            tr.children[1].innerText,
        ]),
    }));
}

const near = (a, b, eps = 0.01) => Math.abs(a - b) < eps;

test('an address at 0,0 is placed by its hash and called estimated on the map, in the tip and the detail', async () => {
    await withPage({}, async ({ page, show }) => {
        await show(snap({ connections: [conn({ remote_ip: '203.0.113.7', lat: 0, lon: 0 })] }));
        let m = await mapState(page);
        assert.equal(m.spots.length, 1);
        assert.ok(near(m.spots[0].cx, 215.333) && near(m.spots[0].cy, 185.111), JSON.stringify(m.spots[0]));
        assert.deepEqual(
            { r: m.spots[0].r, fill: m.spots[0].fill, stroke: m.spots[0].stroke },
            { r: 9, fill: GREEN, stroke: GREEN },
        );
        assert.deepEqual(m.flows, [
            { d: 'M539.3,65.8 Q377.3,58.5 215.3,185.1', cls: 'flow', stroke: GREEN, width: 5.4, filter: 'url(#glow)' },
        ]);
        assert.equal(m.home, 1);
        assert.equal(m.note, noteEstimated(1, 1));

        const tip = await hoverSpot(page, 0);
        assert.equal(tip.display, 'block');
        assert.match(tip.html, /<span class="yellow">· estimert kartplassering<\/span>/);

        await page.locator('#spots circle.hotspot').first().dispatchEvent('click');
        const d = await detailRows(page);
        assert.equal(d.heading, '203.0.113.7');
        assert.deepEqual(d.rows.find((r) => r[0] === 'Kartposisjon'), [
            'Kartposisjon',
            'Estimert fallback / CDN-anycast-hint\n23.3600, -102.4800',
        ]);

        // A second address with real coordinates is not counted as estimated.
        await show(snap({ connections: [conn({ remote_ip: '203.0.113.7', lat: 0, lon: 0 }), conn({ remote_ip: '198.51.100.4' })] }));
        m = await mapState(page);
        assert.equal(m.spots.length, 2);
        assert.equal(m.note, noteEstimated(2, 1));
    });
});

test('flows are dashed lines animated by the style sheet alone, travelling from home to the hotspot', async () => {
    await withPage({}, async ({ page, show }) => {
        await show(snap({ connections: [conn({})] }));
        const style = await page.evaluate(() => {
            const flow = document.querySelector('#flows path');
            const cs = getComputedStyle(flow);
            let keyframes = null;
            for (const sheet of document.styleSheets) {
                for (const rule of sheet.cssRules) {
                    if (rule instanceof CSSKeyframesRule && rule.name === cs.animationName) {
                        keyframes = [...rule.cssRules].map((k) => [k.keyText, k.style.strokeDashoffset]);
                    }
                }
            }
            return {
                dash: cs.strokeDasharray,
                cap: cs.strokeLinecap,
                fill: cs.fill,
                opacity: cs.opacity,
                duration: cs.animationDuration,
                timing: cs.animationTimingFunction,
                count: cs.animationIterationCount,
                keyframes,
            };
        });
        assert.deepEqual(style, {
            dash: '9px, 9px',
            cap: 'round',
            fill: 'none',
            opacity: '0.92',
            duration: '1.25s',
            timing: 'linear',
            count: 'infinite',
            keyframes: [
                ['0%', '0'],
                ['100%', '-36'],
            ],
        });
    });
});

test('one hotspot per address, sized and coloured by its first connection; no address, no hotspot', async () => {
    await withPage({}, async ({ page, show }) => {
        await show(
            snap({
                connections: [
                    conn({ remote_ip: '', program: 'lokal.exe' }),
                    conn({ remote_ip: '198.51.100.9', risk: 'unknown', flow_level: 2, program: 'first.exe' }),
                    conn({ remote_ip: '198.51.100.9', risk: 'elevated', flow_level: 5, program: 'second.exe' }),
                    conn({ remote_ip: '198.51.100.9', risk: 'normal', flow_level: 1, program: 'third.exe' }),
                    conn({ remote_ip: '198.51.100.10', risk: 'elevated', flow_level: 9, lat: -33.87, lon: 151.21 }),
                ],
            }),
        );
        const m = await mapState(page);
        assert.deepEqual(
            m.spots.map((s) => [s.fill, s.stroke, s.color, s.r]),
            [
                [YELLOW, YELLOW, 'rgb(255, 210, 46)', 7],
                [RED, RED, 'rgb(255, 48, 72)', 12],
            ],
        );
        assert.deepEqual(m.flows.map((f) => [f.stroke, f.width]), [
            [YELLOW, 3.4],
            [RED, 6.4],
        ]);
        assert.equal(m.note, noteReal(2));
        const tip = await hoverSpot(page, 0);
        assert.match(tip.text, /first\.exe/);
        assert.doesNotMatch(tip.text, /second\.exe|third\.exe/);
    });
});

test('the two map options redraw at once from the last snapshot, and hidden estimates still count', async () => {
    const mixed = snap({
        connections: [
            conn({ remote_ip: '203.0.113.7', lat: 0, lon: 0 }),
            conn({ remote_ip: '203.0.113.8', lat: null, lon: null }),
            conn({ remote_ip: '198.51.100.4' }),
        ],
    });
    await withPage({}, async (b) => {
        const { page, show } = b;
        await show(mixed);
        let m = await mapState(page);
        assert.deepEqual([m.spots.length, m.flows.length, m.note], [3, 3, noteEstimated(3, 2)]);

        const requests = b.snapshotRequests().length;
        await page.evaluate(() => toggleSetting('showEstimated'));
        m = await mapState(page);
        assert.deepEqual([m.spots.length, m.flows.length, m.note], [1, 1, noteEstimated(1, 2)]);

        await page.evaluate(() => toggleSetting('showFlows'));
        m = await mapState(page);
        assert.deepEqual([m.spots.length, m.flows.length, m.note], [1, 0, noteEstimated(1, 2)]);
        assert.equal(m.home, 1);
        assert.equal(b.snapshotRequests().length, requests, 'the options redraw without a request');

        // Both options survive a reload and the next render honours them.
        await page.reload();
        await waitForRender(page);
        await show(mixed);
        m = await mapState(page);
        assert.deepEqual([m.spots.length, m.flows.length], [1, 0]);

        // Every point estimated and estimates hidden: nothing is drawn.
        await show(snap({ connections: [conn({ remote_ip: '203.0.113.7', lat: 0, lon: 0 })] }));
        m = await mapState(page);
        assert.deepEqual([m.spots.length, m.flows.length, m.note], [0, 0, NOTE_NONE]);

        await page.evaluate(() => {
            setSetting('showEstimated', true);
            setSetting('showFlows', true);
        });
        m = await mapState(page);
        assert.deepEqual([m.spots.length, m.flows.length, m.note], [1, 1, noteEstimated(1, 1)]);
    });
});

test('missing fields never stop a render', async () => {
    await withPage({}, async ({ page, show }) => {
        const tiles = () =>
            page.evaluate(() =>
                Object.fromEntries(
                    ['tc', 'ui', 'up', 'al', 'navAlertCount', 'gm', 'mode', 'systemStatusText', 'systemStatusSub',
                        'downSpeed', 'upSpeed', 'downTotal', 'upTotal', 'mapNote'].map((id) => [id, document.getElementById(id).textContent]),
                ),
            );
        await show({});
        assert.deepEqual(await tiles(), {
            tc: '',
            ui: '',
            up: '',
            al: '0',
            navAlertCount: '0',
            gm: 'On',
            mode: '',
            systemStatusText: 'Ukjent',
            systemStatusSub: '0 aktive forbindelser · 0 IP-er',
            downSpeed: '0 B/s',
            upSpeed: '0 B/s',
            downTotal: '0 B',
            upTotal: '0 B',
            mapNote: NOTE_NONE,
        });
        assert.equal(await needleAngle(page, 'downNeedle'), -90);
        assert.equal(await needleAngle(page, 'upNeedle'), -90);

        // A connection with nothing but an address and a position.
        await show({ connections: [{ remote_ip: '203.0.113.50', lat: 10, lon: 20 }], total_connections: 1 });
        const m = await mapState(page);
        assert.deepEqual(m.spots.map((s) => [s.fill, s.r]), [[GREEN, 6]]);
        assert.deepEqual(m.flows.map((f) => f.width), [2.4]);
        const tip = await hoverSpot(page, 0);
        assert.match(tip.text, /^203\.0\.113\.50\nUnknown\n/);
        assert.match(tip.text, /Risiko: normal \(0\)$/);
        assert.equal((await tiles()).systemStatusText, 'Beskyttet');
    });
});

test('key figures, GeoIP mode and the status line follow the snapshot', async () => {
    const cases = [
        [{ geo_mode: 'offline estimated GeoIP' }, 'Est.'],
        [{ geo_mode: 'external GeoIP enabled' }, 'On'],
        [{ geo_mode: 'Partly ESTIMATED' }, 'Est.'],
        [{ geo_mode: null }, 'On'],
    ];
    await withPage({}, async ({ page, show }) => {
        for (const [fields, gm] of cases) {
            await show(snap(fields));
            assert.equal(await page.textContent('#gm'), gm, JSON.stringify(fields));
        }
        const alerts = Array.from({ length: 3 }, (_, i) => ({ level: 'info', title: 'Ny ekstern IP', detail: `x ${i}`, time: '' }));
        await show(
            snap({
                connections: [conn({}), conn({ remote_ip: '198.51.100.4' })],
                total_connections: 12,
                unique_remote_ips: 7,
                unique_programs: 3,
                alerts,
                capture_mode: 'netstat -ano fallback',
            }),
        );
        const got = await page.evaluate(() =>
            ['tc', 'ui', 'up', 'al', 'navAlertCount', 'mode', 'systemStatusText', 'systemStatusSub', 'clock', 'clock2'].map(
                (id) => document.getElementById(id).textContent,
            ),
        );
        const clock = got.pop();
        const clock2 = got.pop();
        assert.deepEqual(got, ['12', '7', '3', '3', '3', 'netstat -ano fallback', 'Beskyttet', '12 aktive forbindelser · 7 IP-er']);
        // 12:00:02 at +01:00 is 12:00:02 in Oslo in March, written in the browser's locale.
        assert.equal(clock, clock2);
        assert.match(clock, /\b0?1\.0?3\.2026\b.*\b12:00:02\b/);

        // An empty snapshot from a running service: zero is a count, so the status stays protected.
        await show(snap());
        assert.deepEqual(
            await page.evaluate(() => [tc.textContent, systemStatusText.textContent, systemStatusSub.textContent]),
            ['0', 'Beskyttet', '0 aktive forbindelser · 0 IP-er'],
        );
    });
});

test('the speedometers show rates, totals and needle angles of the traffic record', async () => {
    const GiB = 1024 ** 3;
    const cases = [
        [{ download_bps: 125000, upload_bps: 20000000, total_downloaded: 1099511627776, total_uploaded: 5 * GiB },
            ['122 KB/s', '19 MB/s', '1.0 TB', '5.0 GB'], [-65.37, 90]],
        [{ download_bps: 12500000, upload_bps: 1023, total_downloaded: 10 * GiB, total_uploaded: 1536 },
            ['12 MB/s', '1023 B/s', '10 GB', '1.5 KB'], [73.99, -89.71]],
        [null, ['0 B/s', '0 B/s', '0 B', '0 B'], [-90, -90]],
    ];
    await withPage({}, async ({ page, show }) => {
        for (const [traffic, texts, angles] of cases) {
            await show(snap({ traffic }));
            const got = await page.evaluate(() =>
                ['downSpeed', 'upSpeed', 'downTotal', 'upTotal'].map((id) => document.getElementById(id).textContent),
            );
            assert.deepEqual(got, texts, JSON.stringify(traffic));
            const down = await needleAngle(page, 'downNeedle');
            const up = await needleAngle(page, 'upNeedle');
            assert.ok(near(down, angles[0]) && near(up, angles[1]), `${JSON.stringify(traffic)}: ${down}, ${up}`);
        }
    });
});

test('snapshot texts show literally in the tooltip and the detail panel', async () => {
    const hostile = '<img src=/x onerror="window.__hit=1">\'&"';
    await withPage({}, async ({ page, show }) => {
        await show(
            snap({
                connections: [
                    conn({ remote_ip: '203.0.113.99', program: hostile, country: '<b>NO</b>', org: 'A & B', state: '<i>5</i>', local: '<u>l</u>' }),
                ],
            }),
        );
        const tip = await hoverSpot(page, 0);
        assert.match(tip.text, /<b>NO<\/b>/);
        assert.ok(tip.text.includes(hostile), tip.text);
        await page.locator('#spots circle.hotspot').first().dispatchEvent('click');
        const d = await detailRows(page);
        assert.deepEqual(Object.fromEntries(d.rows), {
            Program: hostile,
            PID: '4321',
            Protokoll: 'TCP',
            Lokal: '<u>l</u>',
            Ekstern: '203.0.113.99:443',
            'Land/org': '<b>NO</b> · A & B',
            Kartposisjon: 'GeoIP-koordinat\n59.9139, 10.7522',
            Status: '<i>5</i>',
            Risiko: 'normal (10)',
            'Først/sist': '2026-03-01T12:00:00+01:00\n2026-03-01T12:00:02+01:00',
        });
        // The rows come in this order.
        assert.deepEqual(d.rows.map((r) => r[0]), ['Program', 'PID', 'Protokoll', 'Lokal', 'Ekstern', 'Land/org', 'Kartposisjon', 'Status', 'Risiko', 'Først/sist']);

        // Without a remote address the heading is the program, placed by the program's hash.
        await page.evaluate((p) => detail({ program: p, remote_ip: '' }), hostile);
        const d2 = await detailRows(page);
        assert.equal(d2.heading, hostile);
        assert.match(Object.fromEntries(d2.rows).Kartposisjon, /^Estimert fallback \/ CDN-anycast-hint\n-?\d+\.\d{4}, -?\d+\.\d{4}$/);

        const injected = await page.evaluate(() => ({
            hit: window.__hit,
            elements: document.querySelectorAll('#tip img, #tip b b, #detail img, #detail u, #detail i').length,
        }));
        assert.deepEqual(injected, { hit: undefined, elements: 0 });
    });
});

test('the detail panel keeps its content across renders and never switches views', async () => {
    await withPage({}, async ({ page, show }) => {
        const before = await page.textContent('#detail');
        assert.equal(before.trim().replace(/\s+/g, ' '), 'Velg en hotspot i kartet eller en rad i listen. Speedometeret viser samlet trafikk på maskinen.');
        await show(snap({ connections: [conn({})] }));
        await page.locator('#spots circle.hotspot').first().dispatchEvent('click');
        await show(snap({ connections: [conn({ remote_ip: '198.51.100.4' })] }));
        assert.equal((await detailRows(page)).heading, '203.0.113.7');

        await page.click('.navBtn[data-view="connections"]');
        await page.evaluate(() => detail({ remote_ip: '198.51.100.4', program: 'x.exe', lat: 1, lon: 2 }));
        assert.equal(await page.$eval('.view.active', (e) => e.id), 'view-connections');
        assert.equal((await detailRows(page)).heading, '198.51.100.4');
    });
});

test('the tooltip sits beside the pointer inside the map and hides when the pointer leaves', async () => {
    await withPage({}, async ({ page, show }) => {
        await show(snap({ connections: [conn({})] }));
        const box = await page.evaluate(() => {
            const r = document.getElementById('map').getBoundingClientRect();
            return { left: r.left, top: r.top, inner: document.getElementById('map').clientWidth };
        });
        // Pointer positions reach the page in whole pixels, so the offsets are compared to one pixel.
        const px = (text) => Number(text.replace('px', ''));
        let tip = await hoverSpot(page, 0, box.left + 100, box.top + 50);
        assert.ok(near(px(tip.left), 116, 1) && near(px(tip.top), 66, 1), `${tip.left} ${tip.top}`);
        tip = await hoverSpot(page, 0, box.left + box.inner - 20, box.top - 30);
        assert.deepEqual([tip.left, tip.top], [`${box.inner - 380}px`, '10px']);
        assert.match(tip.text, /^203\.0\.113\.7\nNorway\nExample Networks AS\n/);
        assert.match(tip.text, /browser\.exe\nPID 4321 · TCP · port 443\nStatus: Established\nRisiko: normal \(10\)$/);
        assert.match(tip.html, /<hr>/);
        await page.locator('#spots circle.hotspot').first().dispatchEvent('mouseleave');
        assert.equal(await page.$eval('#tip', (e) => getComputedStyle(e).display), 'none');
    });
});

test('the world outline, graticule and home point are drawn once at load', async () => {
    const committed = fs.readFileSync(path.join(here, '../../tools/world/world_paths.js'), 'utf8');
    const expected = JSON.parse(committed.replace(/^const WORLD_PATHS = /, '').replace(/;\s*$/, ''));
    await withPage({}, async ({ page, show }) => {
        const drawn = await page.evaluate(() => ({
            land: [...document.querySelectorAll('#land path.land')].map((p) => p.getAttribute('d')),
            vertical: [...document.querySelectorAll('#gridlines line')].filter((l) => l.getAttribute('x1') === l.getAttribute('x2')).map((l) => Math.round(Number(l.getAttribute('x1')) * 100) / 100),
            horizontal: [...document.querySelectorAll('#gridlines line')].filter((l) => l.getAttribute('y1') === l.getAttribute('y2')).map((l) => Math.round(Number(l.getAttribute('y1')) * 100) / 100),
            graticuleClass: [...document.querySelectorAll('#gridlines line')].every((l) => l.getAttribute('class') === 'graticule'),
            layers: [...document.getElementById('mapSvg').children].map((e) => e.id || e.getAttribute('class') || e.tagName),
            svg: ['viewBox', 'preserveAspectRatio', 'aria-label'].map((a) => document.getElementById('mapSvg').getAttribute(a)),
            blur: document.querySelector('#glow feGaussianBlur').getAttribute('stdDeviation'),
            label: [...document.querySelectorAll('#mapSvg > text.mapLabel')].map((t) => [t.textContent, t.getAttribute('x'), t.getAttribute('y')]),
        }));
        assert.deepEqual(drawn.land, expected);
        assert.deepEqual(drawn.vertical, [83.33, 166.67, 250, 333.33, 416.67, 500, 583.33, 666.67, 750, 833.33, 916.67, 1000]);
        assert.deepEqual(drawn.horizontal, [416.67, 375, 333.33, 291.67, 250, 208.33, 166.67, 125, 83.33, 41.67]);
        assert.ok(drawn.graticuleClass);
        assert.deepEqual(drawn.layers, ['defs', 'gridlines', 'land', 'flows', 'spots', 'mapLabel']);
        assert.deepEqual(drawn.svg, ['0.00 0.00 1000.00 500.00', 'xMidYMid meet', 'Parvel world map']);
        assert.equal(drawn.blur, '3');
        assert.deepEqual(drawn.label, [['Parvel live traffic map', '18', '28']]);

        // The home point and its label are there from the start and after every redraw.
        for (let i = 0; i < 2; i++) {
            const home = await page.evaluate(() => {
                const dot = document.querySelector('#spots circle.homeDot');
                const text = document.querySelector('#spots text.mapLabel');
                return [Number(dot.getAttribute('cx')), Number(dot.getAttribute('cy')), dot.getAttribute('r'),
                    text.textContent, Number(text.getAttribute('x')), Number(text.getAttribute('y'))];
            });
            assert.ok(near(home[0], 539.283) && near(home[1], 65.798) && home[2] === '7', JSON.stringify(home));
            assert.deepEqual(home.slice(3).map((v) => (typeof v === 'number' ? Math.round(v * 100) / 100 : v)), ['Denne PC-en', 549.28, 55.8]);
            await show(snap({ connections: [conn({})] }));
        }
        assert.equal(await page.locator('#land path').count(), expected.length, 'the outline is not redrawn per render');
    });
});

test('a body that is not JSON shows the failure texts and keeps the last snapshot on screen', async () => {
    await withPage({}, async ({ page, show }) => {
        await show(snap({ connections: [conn({}), conn({ remote_ip: '198.51.100.4' })] }));
        const before = await page.evaluate(() => [tc.textContent, document.querySelectorAll('.hotspot').length, lastSnapshot.total_connections]);
        await show('<html>not json</html>');
        const after = await page.evaluate(() => ({
            clock: clock.textContent,
            note: mapNote.textContent,
            kept: [tc.textContent, document.querySelectorAll('.hotspot').length, lastSnapshot.total_connections],
        }));
        assert.deepEqual(after, {
            clock: 'API ikke tilgjengelig',
            note: 'Dashboardet åpnet, men lokal API svarer ikke ennå.',
            kept: before,
        });
        await show(snap({ connections: [conn({})] }));
        assert.notEqual(await page.textContent('#clock'), 'API ikke tilgjengelig');
        assert.equal(await page.textContent('#mapNote'), noteReal(1));
    });
});

test('zoom steps from 100 % to 800 % and back, about the centre and at the pointer', async () => {
    await withPage({}, async ({ page }) => {
        const steps = [];
        for (let i = 0; i < 11; i++) {
            await page.click('text=Zoom inn');
            steps.push(await page.textContent('#zoomLevel'));
        }
        assert.deepEqual(steps, ['125%', '156%', '195%', '244%', '305%', '381%', '477%', '596%', '745%', '800%', '800%']);
        const vb = await viewBox(page);
        assert.equal(vb.text, '437.50 218.75 125.00 62.50', 'zoomed about the centre');

        const out = [];
        for (let i = 0; i < 12; i++) {
            await page.click('text=Zoom ut');
            out.push(await page.textContent('#zoomLevel'));
        }
        assert.deepEqual(out.slice(0, 3), ['640%', '512%', '410%']);
        assert.equal(out.at(-1), '100%');
        assert.equal((await viewBox(page)).text, '0.00 0.00 1000.00 500.00');

        // The wheel: down never goes below 100 %; up zooms by 1.18 keeping the point under the pointer.
        const box = await page.evaluate(() => {
            const r = document.getElementById('mapSvg').getBoundingClientRect();
            return { left: r.left, top: r.top, width: r.width, height: r.height };
        });
        const scrollBefore = await page.evaluate(() => contentArea.scrollTop);
        await page.mouse.move(box.left + box.width * 0.25, box.top + box.height * 0.5);
        await page.mouse.wheel(0, 120);
        await page.waitForTimeout(100);
        assert.equal(await page.textContent('#zoomLevel'), '100%');
        assert.equal(await page.evaluate(() => contentArea.scrollTop), scrollBefore, 'the wheel over the map does not scroll the page');
        await page.mouse.wheel(0, -120);
        await page.waitForFunction(() => zoomLevel.textContent === '118%');
        // The pointer reaches the page in whole pixels: the anchor holds to one pixel's worth of map.
        const onePixel = 1000 / box.width;
        let v = await viewBox(page);
        assert.ok(near(v.x + 0.25 * v.w, 250, onePixel) && near(v.y + 0.5 * v.h, 250, onePixel), v.text);
        await page.mouse.wheel(0, 120);
        await page.waitForFunction(() => zoomLevel.textContent !== '118%');
        assert.equal(await page.textContent('#zoomLevel'), '100%', '0.84 after 1.18 overshoots, and 100 % is the floor');

        // A double click zooms by 1.5 at the pointer.
        await page.mouse.dblclick(box.left + box.width * 0.75, box.top + box.height * 0.25);
        assert.equal(await page.textContent('#zoomLevel'), '150%');
        v = await viewBox(page);
        assert.ok(near(v.x + 0.75 * v.w, 750, onePixel) && near(v.y + 0.25 * v.h, 125, onePixel), v.text);

        await page.click('text=Tilbakestill kart');
        assert.equal((await viewBox(page)).text, '0.00 0.00 1000.00 500.00');
        assert.equal(await page.textContent('#zoomLevel'), '100%');
    });
});

test('dragging pans only above 101 % and never moves the view past the map edges', async () => {
    await withPage({}, async ({ page }) => {
        const svg = page.locator('#mapSvg');
        const box = await svg.boundingBox();
        const cx = box.x + box.width / 2;
        const cy = box.y + box.height / 2;
        const cursor = () => svg.evaluate((e) => [getComputedStyle(e).cursor, e.classList.contains('zoomed'), e.classList.contains('dragging')]);

        // At 100 % a drag does nothing and the cursor stays the default one.
        assert.deepEqual(await cursor(), ['default', false, false]);
        await page.mouse.move(cx, cy);
        await page.mouse.down();
        await page.mouse.move(cx + 120, cy + 60, { steps: 4 });
        assert.deepEqual(await cursor(), ['default', false, false]);
        await page.mouse.up();
        assert.equal((await viewBox(page)).text, '0.00 0.00 1000.00 500.00');

        for (let i = 0; i < 6; i++) await page.click('text=Zoom inn');
        assert.deepEqual(await cursor(), ['grab', true, false]);
        const start = await viewBox(page);

        await page.mouse.move(cx, cy);
        await page.mouse.down();
        assert.deepEqual(await cursor(), ['grabbing', true, true]);
        await page.mouse.move(cx + 100, cy + 50, { steps: 5 });
        await page.mouse.up();
        assert.deepEqual(await cursor(), ['grab', true, false]);
        const moved = await viewBox(page);
        assert.ok(near(moved.x, start.x - (100 / box.width) * start.w, 0.02), `${start.text} -> ${moved.text}`);
        assert.ok(near(moved.y, start.y - (50 / box.height) * start.h, 0.02), `${start.text} -> ${moved.text}`);
        assert.equal(moved.w, start.w);

        // Far beyond the edges, both ways; the release may happen outside the map.
        const drag = async (dx, dy) => {
            await page.mouse.move(cx, cy);
            await page.mouse.down();
            await page.mouse.move(cx + dx, cy + dy, { steps: 3 });
            await page.mouse.up();
            return viewBox(page);
        };
        let v = await drag(3000, 3000);
        assert.deepEqual([v.x, v.y], [0, 0]);
        v = await drag(-3000, -3000);
        assert.ok(near(v.x, 1000 - v.w) && near(v.y, 500 - v.h), v.text);
        assert.equal(v.w / v.h, 2, 'the view keeps the map\'s shape');

        // After the release, moving the pointer no longer pans.
        await page.mouse.move(cx - 200, cy - 100);
        assert.equal((await viewBox(page)).text, v.text);
    });
});

test('a map kept across changing snapshots equals a fresh page\'s map, and each hotspot acts on the connection it shows now', async () => {
    const a = (fields) => conn({ remote_ip: '203.0.113.1', lat: 10, lon: 20, program: 'a.exe', ...fields });
    const b = (fields) => conn({ remote_ip: '203.0.113.2', lat: -20, lon: 40, program: 'b.exe', ...fields });
    const c = (fields) => conn({ remote_ip: '203.0.113.3', lat: 45, lon: -70, program: 'c.exe', ...fields });
    const d = (fields) => conn({ remote_ip: '203.0.113.4', lat: 0, lon: 0, program: 'd.exe', ...fields });
    // Each step: the connections, then the two map options.
    const steps = [
        [[a(), b(), c()], true, true],
        // b changes risk, size and program; a turns estimated; d comes first; c goes
        [[d(), a({ lat: 0, lon: 0 }), b({ risk: 'elevated', flow_level: 1, program: 'changed.exe' })], true, true],
        // the same addresses in reverse order; a's first connection is now another one
        [[b(), a({ risk: 'unknown', lat: 12, lon: 22 }), a({ risk: 'elevated' }), d()], true, true],
        [[b(), a(), d(), c()], false, true],
        [[c(), a({ lat: 0, lon: 0 }), d()], false, false],
        [[a(), c(), d(), b()], true, false],
        [[], true, true],
        [[c({ lat: null }), b(), a()], true, true],
    ];
    await withPage({}, async ({ page, context, show }) => {
        const layers = (p) => p.evaluate(() => ({
            flows: document.getElementById('flows').innerHTML,
            spots: document.getElementById('spots').innerHTML,
            note: document.getElementById('mapNote').textContent,
        }));
        const setOptions = (p, estimated, flows) =>
            p.evaluate(([e, f]) => {
                writeStore('parvel-showEstimated', e ? '1' : '0');
                writeStore('parvel-showFlows', f ? '1' : '0');
            }, [estimated, flows]);
        // Counts the SVG and other namespaced elements the page makes from here to `counted`.
        const startCounting = (p) => p.evaluate(() => {
            const create = document.createElementNS;
            window.__made = 0;
            document.createElementNS = function (...args) {
                window.__made++;
                return create.apply(this, args);
            };
        });
        const counted = (p) => p.evaluate(() => {
            delete document.createElementNS;
            return window.__made;
        });
        await page.click('text=Zoom inn');
        const zoomed = (await viewBox(page)).text;
        const fresh = await context.newPage();
        for (const [k, [connections, estimated, flows]] of steps.entries()) {
            await setOptions(page, estimated, flows);
            const s = snap({ connections });
            const distinct = new Set(connections.map((x) => x.remote_ip)).size;
            // The elements this render makes: never more than two per address and the home point's two.
            await startCounting(page);
            await show(s);
            const count = await counted(page);
            assert.ok(count <= 2 * distinct + 2, `step ${k}: ${count} elements made for ${distinct} addresses`);
            await fresh.goto(BASE + '/');
            await waitForRender(fresh);
            assert.deepEqual(await layers(page), await layers(fresh), `step ${k}`);
            assert.equal((await viewBox(page)).text, zoomed, `step ${k}: the zoom holds`);
        }

        // The same addresses again with other records: nothing is made, and the hotspots that were
        // kept open the connections they show now.
        await setOptions(page, true, true);
        await show(snap({ connections: [a(), b()] }));
        await startCounting(page);
        await show(snap({ connections: [a({ program: 'now-a.exe' }), b({ program: 'now-b.exe', local: '10.0.0.5:50009' })] }));
        assert.equal(await counted(page), 0);
        const tip = await hoverSpot(page, 1);
        assert.match(tip.text, /now-b\.exe/);
        await page.locator('#spots circle.hotspot').nth(1).dispatchEvent('click');
        const shown = Object.fromEntries((await detailRows(page)).rows);
        assert.deepEqual([shown.Program, shown.Lokal], ['now-b.exe', '10.0.0.5:50009']);
        await fresh.close();
    });
});
