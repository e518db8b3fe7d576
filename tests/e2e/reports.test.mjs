// Alerts and text reports against the running service. The reports fixture gives twelve
// connections of eight programs to three countries (two well-known networks the service places
// without asking anyone, and private addresses), so the service raises twelve new-endpoint
// alerts. GeoIP lookups are on, with the three outside services pointed at a closed loopback port.
// Cases the service cannot produce (warnings, markup in a detail, no snapshot at all) are handed
// to the page as controlled snapshots.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService, withBrowser, waitForRender, waitForConnections, controlSnapshots, BASE } from './harness.mjs';

const CLIPBOARD = { permissions: ['clipboard-read', 'clipboard-write'] };
const SECURITY_SENTENCE =
    'Forbindelser med ukjent GeoIP, forhøyet risikoscore eller uvanlige porter bør undersøkes mot kjent programbruk, installerte tjenester og forventet nettverkstrafikk.';
const OWN_NOTE =
    'Parvel viser lokale tilkoblingsmetadata og samlet trafikkhastighet. Eksakt per-IP bytefordeling krever Enhanced Capture-modul.';
// Date and time as Chromium writes them for the Norwegian locale.
const LOCAL_TIME = /^Tidspunkt: \d{1,2}\.\d{1,2}\.\d{4}, \d\d:\d\d:\d\d$/;

// The report every type shares, from a snapshot; the time line is checked on its own.
function commonReport(title, s) {
    const counted = (kind) => (x) => `- ${x[kind]}: ${x.count} forbindelser, ${x.unique_ips} unike IP-er`;
    const top = (items, fmt, n) => (items?.length ? items.slice(0, n).map(fmt) : ['Ingen registrerte poster.']);
    return [
        `${title} – Parvel Vantorel`,
        'TIME',
        'Leverandør: Korvalt',
        '',
        'Sammendrag',
        `- Aktive tilkoblinger: ${s.total_connections ?? 0}`,
        `- Unike eksterne IP-er: ${s.unique_remote_ips ?? 0}`,
        `- Programmer med nettverkstilkobling: ${s.unique_programs ?? 0}`,
        `- Aktive varsler: ${s.alerts?.length ?? 0}`,
        `- GeoIP-modus: ${s.geo_mode || 'ukjent'}`,
        `- Capture-modus: ${s.capture_mode || 'ukjent'}`,
        '',
        'Topp programmer',
        ...top(s.programs, counted('program'), 6),
        '',
        'Topp land/områder',
        ...top(s.countries, counted('country'), 6),
        '',
        'Varsler',
        ...top(s.alerts, (a) => `- [${a.level}] ${a.title}: ${a.detail}`, 10),
        '',
        'Teknisk merknad',
        s.note || OWN_NOTE,
    ];
}

// The report on screen as lines, with the time line checked and replaced by a marker.
async function reportLines(page) {
    const text = await page.textContent('#reportOutput');
    const lines = text.split('\n');
    assert.match(lines[1], LOCAL_TIME);
    lines[1] = 'TIME';
    return lines;
}

// The lines under a block heading of a report, up to the next blank line.
function block(lines, heading) {
    const start = lines.indexOf(heading) + 1;
    const end = lines.indexOf('', start);
    return lines.slice(start, end === -1 ? undefined : end);
}

async function shownView(page) {
    return page.evaluate(() => [document.querySelector('.view.active').id, [...document.querySelectorAll('.navBtn.active')].map((b) => b.dataset.view)]);
}

// Freezes the page's clock, so timers fire only when the test lets page time pass.
async function freezeClock(page) {
    const start = new Date('2026-03-01T12:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
}

describe('with twelve connections of eight programs in three countries', () => {
    let service;
    let snapshot;
    before(async () => {
        const closed = 'http://127.0.0.1:9';
        service = await startService({
            data: 'reports',
            label: 'reports',
            env: { PARVEL_GEOLOOKUP: '1', PARVEL_GEOIP1_URL: closed, PARVEL_GEOIP2_URL: closed, PARVEL_GEOIP3_URL: closed },
        });
        snapshot = await waitForConnections(12);
    });
    after(async () => {
        await service?.stop();
    });

    test('the fixture gives 8 programs, 3 countries and 12 alerts', () => {
        assert.deepEqual(
            [snapshot.programs.length, snapshot.countries.map((c) => c.country).sort(), snapshot.alerts.length],
            [8, ['Australia', 'Local/private', 'United States'], 12],
        );
    });

    test('daily, security and technical reports: every line, 6 programs, 3 countries and 10 alerts', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            assert.equal(await page.textContent('#reportOutput'), 'Velg rapporttype over.');
            const figures = await page.evaluate(() => ['rTotal', 'rIPs', 'rPrograms', 'rAlerts', 'rGeo'].map((id) => document.getElementById(id).textContent));
            assert.deepEqual(figures, ['12', '8', '8', '12', 'external GeoIP enabled']);

            await page.click('.navBtn[data-view="reports"]');
            await page.click('button:has-text("Dagsrapport")');
            const s = await page.evaluate(() => lastSnapshot);
            const daily = await reportLines(page);
            assert.deepEqual(daily, commonReport('Dagsrapport', s));
            assert.deepEqual(
                [block(daily, 'Topp programmer').length, block(daily, 'Topp land/områder').length, block(daily, 'Varsler').length],
                [6, 3, 10],
            );
            // In snapshot order: the first program line is the largest program, the alert lines the newest first.
            assert.equal(block(daily, 'Topp programmer')[0], `- ${s.programs[0].program}: ${s.programs[0].count} forbindelser, ${s.programs[0].unique_ips} unike IP-er`);
            assert.match(block(daily, 'Varsler')[0], /^- \[info\] Ny ekstern IP: \S+\.exe koblet til [\d.]+:\d+$/);

            await page.click('button:has-text("Sikkerhetsrapport")');
            const security = await reportLines(page);
            assert.deepEqual(security, [...commonReport('Sikkerhetsrapport', s), '', 'Sikkerhetsvurdering', SECURITY_SENTENCE]);

            await page.click('button:has-text("Teknisk rapport")');
            const technical = await reportLines(page);
            assert.deepEqual(technical, [
                ...commonReport('Teknisk rapport', s),
                '',
                'Datakilder',
                '- Tilkoblinger: PowerShell Get-NetTCPConnection',
                '- Prosesskart: PowerShell Get-Process',
                '- Trafikkmåler: PowerShell Get-NetAdapterStatistics',
                '- Loggfil: ProgramData/Korvalt/Parvel/parvel.log',
            ]);
            assert.deepEqual(await shownView(page), ['view-reports', ['reports']]);

            // The report stays as it was through later renders; the key figures follow them.
            const text = await page.textContent('#reportOutput');
            await page.waitForFunction((now) => lastSnapshot.now !== now, s.now, { timeout: 10000 });
            assert.equal(await page.textContent('#reportOutput'), text);
        });
    });

    test('"Lag varslingsrapport" in the alerts view shows the alert report in the reports view', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.click('.navBtn[data-view="alertsView"]');
            await page.click('button:has-text("Lag varslingsrapport")');
            assert.deepEqual(await shownView(page), ['view-reports', ['reports']]);
            const s = await page.evaluate(() => lastSnapshot);
            const lines = await reportLines(page);
            assert.deepEqual(lines, commonReport('Varslingsrapport', s));
            assert.equal(lines[0], 'Varslingsrapport – Parvel Vantorel');
        });
    });

    test('both alert lists show every alert in snapshot order; acknowledgement boxes last until the next render', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const shown = await page.evaluate(() => {
                const list = (id) => [...document.querySelectorAll(`#${id} .alert`)].map((box) => [
                    box.querySelector('b').textContent,
                    box.querySelector('b').className,
                    box.innerText.split('\n').slice(1),
                ]);
                return { s: lastSnapshot, overview: list('alertRows'), full: list('alertRowsFull') };
            });
            const expected = shown.s.alerts.map((a) => [a.title, 'green', [a.time, a.detail]]);
            assert.equal(expected.length, 12);
            assert.deepEqual(shown.full, expected);
            // The overview's tab is hidden, so its text is read without layout; the boxes are the same.
            assert.deepEqual(shown.overview.map((a) => a.slice(0, 2)), expected.map((a) => a.slice(0, 2)));
            assert.equal(await page.textContent('#al'), '12');
            assert.equal(await page.textContent('#navAlertCount'), '12');

            await page.click('.navBtn[data-view="alertsView"]');
            // Two clicks in one turn, so that no render can come between them.
            const before = Date.now();
            const boxes = await page.evaluate(() => {
                const ack = [...document.querySelectorAll('#view-alertsView button')].find((b) => b.textContent === 'Marker sett lokalt');
                ack.click();
                ack.click();
                return {
                    full: [...document.querySelectorAll('#alertRowsFull .alert')].map((e) => e.innerText),
                    overview: document.querySelectorAll('#alertRows .alert').length,
                    stored: localStorage.getItem('parvel-alerts-ack'),
                };
            });
            const ackText = 'Varsler markert som sett lokalt\nDette påvirker bare dashboardvisningen, ikke innsamlingen.';
            assert.deepEqual(boxes.full.slice(0, 3).map((t) => t === ackText), [true, true, false]);
            assert.equal(boxes.full.length, 14, 'the alerts stay listed below the boxes');
            assert.equal(boxes.overview, 12, 'the overview tab is not touched');
            assert.match(boxes.stored, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
            assert.ok(Math.abs(Date.parse(boxes.stored) - before) < 5000, boxes.stored);

            // The next render rebuilds the list without them; the stored time stays.
            await page.waitForFunction(() => document.querySelectorAll('#alertRowsFull .alert').length === 12, null, { timeout: 10000 });
            assert.equal(await page.evaluate(() => localStorage.getItem('parvel-alerts-ack')), boxes.stored);
        });
    });

    test('"Kopier rapport" copies the report as it reads and confirms for 1.8 s', async () => {
        await withBrowser(CLIPBOARD, async ({ page }) => {
            await freezeClock(page);
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.click('.navBtn[data-view="reports"]');

            // Before any report the placeholder is what gets copied.
            await page.click('button:has-text("Kopier rapport")');
            assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Velg rapporttype over.');
            assert.equal(await page.textContent('#copyReportOk'), 'Kopiert');
            await page.clock.runFor(1799);
            assert.equal(await page.textContent('#copyReportOk'), 'Kopiert');
            await page.clock.runFor(1);
            assert.equal(await page.textContent('#copyReportOk'), '');

            await page.click('button:has-text("Teknisk rapport")');
            await page.click('button:has-text("Kopier rapport")');
            const copied = await page.evaluate(() => navigator.clipboard.readText());
            assert.equal(copied, await page.textContent('#reportOutput'));
            assert.equal(copied.split('\n').length, commonReport('x', snapshot).length + 6);
            assert.ok(copied.endsWith('\n\nDatakilder\n- Tilkoblinger: PowerShell Get-NetTCPConnection\n- Prosesskart: PowerShell Get-Process\n- Trafikkmåler: PowerShell Get-NetAdapterStatistics\n- Loggfil: ProgramData/Korvalt/Parvel/parvel.log'));

            // A second click shows the confirmation for its own 1.8 s.
            await page.clock.runFor(1000);
            await page.click('button:has-text("Kopier rapport")');
            await page.clock.runFor(1000);
            assert.equal(await page.textContent('#copyReportOk'), 'Kopiert');
            await page.clock.runFor(800);
            assert.equal(await page.textContent('#copyReportOk'), '');
        });
    });

    // A browser without the clipboard interface, and one that refuses the write.
    const brokenClipboards = [
        ['no clipboard interface', () => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined })],
        ['a refused write', () => Object.defineProperty(Navigator.prototype, 'clipboard', {
            get: () => ({ writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) }),
        })],
    ];
    for (const [name, breakClipboard] of brokenClipboards) {
        test(`with ${name} the copy buttons fail silently and the confirmation still comes`, async () => {
            await withBrowser({}, async ({ page }) => {
                await page.addInitScript(breakClipboard);
                await page.goto(BASE + '/');
                await waitForRender(page);
                await page.click('.navBtn[data-view="reports"]');
                await page.click('button:has-text("Dagsrapport")');
                await page.click('button:has-text("Kopier rapport")');
                assert.equal(await page.textContent('#copyReportOk'), 'Kopiert');
                await page.click('.navBtn[data-view="connections"]');
                await page.click('button:has-text("Kopier tabell")');
                // An error or an unhandled rejection from either click would reach withBrowser's
                // check; give it the time to arrive.
                await sleep(500);
            });
        });
    }
});

describe('on controlled snapshots', () => {
    let service;
    before(async () => {
        service = await startService({ data: 'quiet', label: 'reports-controlled' });
    });
    after(async () => {
        await service?.stop();
    });

    test('with no snapshot yet every report still builds from nothing', async () => {
        await withBrowser({}, async ({ page, context }) => {
            await controlSnapshots(context, 'service starting');
            await page.goto(BASE + '/');
            await page.waitForFunction(() => clock.textContent === 'API ikke tilgjengelig');
            const figures = await page.evaluate(() => ['rTotal', 'rIPs', 'rPrograms', 'rAlerts', 'rGeo'].map((id) => document.getElementById(id).textContent));
            assert.deepEqual(figures, ['–', '–', '–', '–', '–']);

            await page.evaluate(() => generateReport('technical'));
            const lines = await reportLines(page);
            assert.deepEqual(lines, [
                ...commonReport('Teknisk rapport', {}),
                '',
                'Datakilder',
                '- Tilkoblinger: ukjent',
                '- Prosesskart: ukjent',
                '- Trafikkmåler: ukjent',
                '- Loggfil: ProgramData/Korvalt/Parvel/parvel.log',
            ]);
            assert.equal(lines.filter((l) => l === 'Ingen registrerte poster.').length, 3);
            assert.ok(lines.includes(OWN_NOTE));
            // Any type word but the three named ones is the daily report.
            for (const word of ['daily', 'weekly', 'constructor', undefined]) {
                await page.evaluate((w) => generateReport(w), word);
                assert.equal((await reportLines(page))[0], 'Dagsrapport – Parvel Vantorel', String(word));
            }
        });
    });

    test('warnings are yellow, markup in alert texts shows literally in both lists and the report', async () => {
        const detail = '<img src=x onerror="window.__hit=1"> & <b>bold</b>';
        const alerts = [
            { level: 'warning', title: '<i>Uvanlig port</i>', detail, time: '2026-03-01T12:00:02+01:00' },
            { level: 'info', title: 'Ny ekstern IP', detail: 'app.exe koblet til 203.0.113.7:443', time: '2026-03-01T12:00:00+01:00' },
            { title: 'Uten nivå' },
        ];
        const s = {
            now: '2026-03-01T12:00:02+01:00', alerts, total_connections: 0, unique_remote_ips: 0, unique_programs: 0,
            programs: [], countries: [], geo_mode: '', capture_mode: '', note: 'Merknad & <u>tekst</u>',
        };
        await withBrowser({}, async ({ page, context }) => {
            await controlSnapshots(context, s);
            await page.goto(BASE + '/');
            await waitForRender(page);
            const lists = await page.evaluate(() => ['alertRows', 'alertRowsFull'].map((id) =>
                [...document.querySelectorAll(`#${id} .alert`)].map((box) => [box.querySelector('b').className, box.querySelector('b').textContent, box.lastElementChild.textContent])));
            const expected = [
                ['yellow', '<i>Uvanlig port</i>', detail],
                ['green', 'Ny ekstern IP', 'app.exe koblet til 203.0.113.7:443'],
                ['green', 'Uten nivå', ''],
            ];
            assert.deepEqual(lists, [expected, expected]);

            await page.evaluate(() => generateReport('alerts'));
            const lines = await reportLines(page);
            assert.deepEqual(block(lines, 'Varsler'), [
                `- [warning] <i>Uvanlig port</i>: ${detail}`,
                '- [info] Ny ekstern IP: app.exe koblet til 203.0.113.7:443',
                '- [] Uten nivå: ',
            ]);
            assert.equal(lines.at(-1), 'Merknad & <u>tekst</u>');
            assert.ok(lines.includes('- GeoIP-modus: ukjent') && lines.includes('- Capture-modus: ukjent'));
            const injected = await page.evaluate(() => ({
                hit: window.__hit,
                elements: document.querySelectorAll('.alert img, .alert i, .alert b b, #reportOutput *').length,
            }));
            assert.deepEqual(injected, { hit: undefined, elements: 0 });
        });
    });
});
