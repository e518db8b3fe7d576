// The connection, program and country tables against the running service. The lists fixture
// gives 53 connections: many.exe with 40 of them to 11 addresses, ten.exe with exactly 10
// addresses, a program whose name is markup with quotes, an apostrophe and an ampersand (one of
// its connections on port 445, which the service rates elevated), and a process without a name.
// The quiet fixture gives none. Cases the service cannot produce (no remote address, no state,
// every risk class) are handed to the page as controlled snapshots.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
    startService, withBrowser, waitForRender, waitForConnections, getSnapshot, eventually, controlSnapshots, BASE,
} from './harness.mjs';

const HOSTILE = '<script>window.__pwned=1</script>"it\'s" & <b>co</b>.exe';
const CLIPBOARD = { permissions: ['clipboard-read', 'clipboard-write'] };

const squash = (t) => t.replace(/\s+/g, ' ').trim();

// The cells of a table body as the user reads them, each cell on one line.
function cells(page, tbodyId) {
    return page.evaluate(
        (id) => [...document.getElementById(id).rows].map((tr) => [...tr.cells].map((td) => td.innerText.replace(/\s+/g, ' ').trim())),
        tbodyId,
    );
}

// What each table must show for a connection.
const overviewRow = (c) => [
    `${c.program} PID ${c.pid} · ${c.protocol}`,
    squash(`${c.remote_ip || 'lokal/UDP'} ${c.country} ${c.org}`),
    `${c.state || c.risk} først ${c.first_seen}`,
];
const fullRow = (c) => [
    `${c.program} ${c.protocol}`,
    String(c.pid),
    c.local,
    `${c.remote_ip}:${c.remote_port}`,
    squash(`${c.country} ${c.org}`),
    `${c.risk} (${c.risk_score ?? 0}) ${c.state}`,
    `${c.first_seen} ${c.last_seen}`,
];

// A CSV reader for the export: quoted fields with doubled quotes, commas and line feeds inside.
function parseCSV(text) {
    const rows = [];
    let row = [];
    let field = '';
    let quoted = false;
    for (let i = 0; i < text.length; i++) {
        const ch = text[i];
        if (quoted) {
            if (ch === '"' && text[i + 1] === '"') {
                field += '"';
                i++;
            } else if (ch === '"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch === '"') {
            quoted = true;
        } else if (ch === ',') {
            row.push(field);
            field = '';
        } else if (ch === '\n') {
            row.push(field);
            rows.push(row);
            row = [];
            field = '';
        } else {
            field += ch;
        }
    }
    assert.equal(field + row.join(''), '', 'the file ends with a line feed');
    return rows;
}

// The table bodies as the page's last render left them, and as a fresh page draws the same
// snapshot into empty bodies: as markup, or (with `nodes`) node by node with every node's kind,
// name, attributes and text, text nodes kept apart.
async function bodiesAgainstFresh(page, ids, nodes) {
    return page.evaluate(([ids, nodes]) => {
        const shape = (node) => [...node.childNodes].map((n) => (n.nodeType === Node.TEXT_NODE
            ? ['#text', n.data]
            : [n.nodeName, [...n.attributes].map((a) => a.name + '=' + a.value), shape(n)]));
        const view = (id) => (nodes ? shape(document.getElementById(id)) : document.getElementById(id).innerHTML);
        const now = ids.map(view);
        for (const id of ids) {
            const body = document.getElementById(id);
            body.innerHTML = '';
            body._cells = undefined;
            body._emptyHtml = undefined;
        }
        render(lastSnapshot);
        return { now, fresh: ids.map(view) };
    }, [ids, nodes]);
}

// Shows each snapshot of `sequence` in turn on one page and checks after each that the five table
// bodies equal a fresh page's (bodiesAgainstFresh). Returns the snapshot control for more steps.
async function checkEachAgainstFresh(page, context, sequence, nodes) {
    const bodies = ['rows', 'connectionsRowsFull', 'progRows', 'programRowsFull', 'countryRows'];
    const control = await controlSnapshots(context, sequence[0]);
    await page.goto(BASE + '/');
    await waitForRender(page);
    for (const [k, s] of sequence.entries()) {
        await control.show(page, s);
        const result = await bodiesAgainstFresh(page, bodies, nodes);
        assert.deepEqual(result.now, result.fresh, `after snapshot ${k}`);
    }
    return control;
}

async function detailState(page) {
    return page.evaluate(() => ({
        heading: document.querySelector('#detail h3')?.textContent,
        rows: [...document.querySelectorAll('#detail tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
        count: document.querySelector('#detail .detailCount')?.textContent,
        view: document.querySelector('.view.active').id,
        nav: [...document.querySelectorAll('.navBtn.active')].map((b) => b.dataset.view),
    }));
}

describe('with 53 connections of four programs', () => {
    let service;
    let snapshot;
    before(async () => {
        service = await startService({ data: 'lists', label: 'lists' });
        snapshot = await waitForConnections(53);
    });
    after(async () => {
        await service?.stop();
    });

    test('every table lists its records in snapshot order, texts literal, risks and assessments coloured', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.waitForFunction(() => lastSnapshot.total_connections === 53);
            // Everything read in one turn, so that no render comes in between.
            const shown = await page.evaluate(() => {
                const read = (id) => [...document.getElementById(id).rows].map((tr) => [...tr.cells].map((td) => td.innerText.replace(/\s+/g, ' ').trim()));
                const classes = (selector) => [...document.querySelectorAll(selector)].map((e) => e.className);
                return {
                    s: lastSnapshot,
                    rows: read('rows'),
                    full: read('connectionsRowsFull'),
                    progRows: read('progRows'),
                    programRowsFull: read('programRowsFull'),
                    countryRows: read('countryRows'),
                    rowRisk: classes('#rows tr td:nth-child(3) > span'),
                    fullRisk: classes('#connectionsRowsFull tr td:nth-child(6) > span'),
                    assessment: classes('#programRowsFull tr td:nth-child(5) > span'),
                    secondLines: [...document.querySelectorAll('#rows tr:first-child td')].map((td) => td.querySelector('.sub')?.textContent),
                    alertTexts: [...document.querySelectorAll('#alertRowsFull .alert > div:last-child')].map((e) => e.textContent),
                };
            });
            const { s } = shown;
            assert.equal(s.connections.length, 53);
            assert.deepEqual(shown.rows, s.connections.map(overviewRow));
            assert.deepEqual(shown.full, s.connections.map(fullRow));
            // The second line of each overview cell is its muted sub-line.
            const c0 = s.connections[0];
            assert.deepEqual(shown.secondLines, [`PID ${c0.pid} · ${c0.protocol}`, `${c0.country} ${c0.org}`, `først ${c0.first_seen}`]);

            // Risk colours: the one connection on port 445 is red in both tables, everything else green.
            const expectedRisk = s.connections.map((c) => (c.risk === 'elevated' ? 'red' : 'green'));
            assert.equal(expectedRisk.filter((r) => r === 'red').length, 1);
            assert.deepEqual(shown.rowRisk, expectedRisk);
            assert.deepEqual(shown.fullRisk, expectedRisk);

            // Programs: 11 distinct addresses are "many", exactly 10 are not.
            assert.deepEqual(shown.programRowsFull, [
                ['many.exe', '40', '11', '5100', 'mange IP-er'],
                ['ten.exe', '10', '10', '5200', 'normal aktivitet'],
                [HOSTILE, '2', '2', '5300', 'normal aktivitet'],
                ['PID 812', '1', '1', '812', 'normal aktivitet'],
            ]);
            assert.deepEqual(shown.assessment, ['yellow', 'green', 'green', 'green']);
            assert.deepEqual(shown.progRows, s.programs.map((p) => [p.program, String(p.count), String(p.unique_ips)]));
            assert.deepEqual(shown.countryRows, [
                ['Estimated', '52', '23'],
                ['Local/private', '1', '1'],
            ]);

            // The hostile name shows literally in every table and in the alert details, and nothing ran.
            for (const table of [shown.rows, shown.full]) {
                assert.equal(table.filter((r) => r[0].startsWith(HOSTILE + ' ')).length, 2);
            }
            assert.equal(shown.progRows.filter((r) => r[0] === HOSTILE).length, 1);
            assert.ok(shown.alertTexts.includes(`${HOSTILE} koblet til 192.168.1.20:445`), shown.alertTexts.join('\n'));
            const injected = await page.evaluate(() => ({
                ran: window.__pwned,
                scripts: document.querySelectorAll('main script, #detail script').length,
                bold: document.querySelectorAll('td b b, .alert b b').length,
            }));
            assert.deepEqual(injected, { ran: undefined, scripts: 0, bold: 0 });
        });
    });

    test('a row click acts on exactly its own record; a program click summarises the program in the overview', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.waitForFunction(() => lastSnapshot.total_connections === 53);
            const conns = await page.evaluate(() => lastSnapshot.connections);

            // Overview rows: many rows share an address, so the local endpoint tells them apart.
            for (const i of [0, 7, 44, 52]) {
                await page.locator('#rows tr').nth(i).click();
                const d = await detailState(page);
                const row = Object.fromEntries(d.rows);
                assert.equal(d.heading, conns[i].remote_ip, `row ${i}`);
                assert.deepEqual([row.Program, row.Lokal], [conns[i].program, conns[i].local], `row ${i}`);
            }

            // The full table fills the same panel and stays where it is.
            await page.click('.navBtn[data-view="connections"]');
            const j = conns.findIndex((c) => c.program === HOSTILE);
            await page.locator('#connectionsRowsFull tr').nth(j).click();
            let d = await detailState(page);
            assert.equal(Object.fromEntries(d.rows).Program, HOSTILE);
            assert.equal(Object.fromEntries(d.rows).Lokal, conns[j].local);
            assert.equal(d.view, 'view-connections');

            // The program view: 40 connections counted, the first 15 listed in snapshot order.
            const cases = [
                ['many.exe', 40],
                ['ten.exe', 10],
                [HOSTILE, 2],
            ];
            for (const [name, count] of cases) {
                await page.click('.navBtn[data-view="programsView"]');
                await page.locator('#programRowsFull tr', { hasText: name === HOSTILE ? 'window.__pwned' : name }).click();
                d = await detailState(page);
                const mine = conns.filter((c) => c.program === name);
                assert.equal(mine.length, count);
                assert.deepEqual(d, {
                    heading: name,
                    count: `${count} aktive forbindelser registrert for dette programmet.`,
                    rows: mine.slice(0, 15).map((c) => [`${c.remote_ip}:${c.remote_port}`, `${c.country} · ${c.risk}`]),
                    view: 'view-overview',
                    nav: ['overview'],
                });
            }
            assert.equal(await page.evaluate(() => window.__pwned), undefined);
        });
    });

    test('"Kopier tabell" puts the full table on the clipboard, one tab-separated line per row', async () => {
        await withBrowser(CLIPBOARD, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            await page.click('.navBtn[data-view="connections"]');
            // The button's own handler, and the snapshot it copied, in one turn.
            const conns = await page.evaluate(() => {
                [...document.querySelectorAll('#view-connections button')].find((b) => b.textContent === 'Kopier tabell').click();
                return lastSnapshot.connections;
            });
            const copied = await page.evaluate(() => navigator.clipboard.readText());
            const lines = copied.split('\n');
            assert.equal(lines.length, 53);
            assert.ok(lines.every((l) => l.split('\t').length === 7), 'seven fields on every line');
            assert.deepEqual(lines, conns.map((c) => fullRow(c).join('\t')));
        });
    });

    test('the CSV links download parvel-connections.csv with the rows the table shows', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const links = await page.$$eval('a[href="/api/export.csv"]', (as) => as.map((a) => [a.closest('main, header').id || 'topbar', a.textContent]));
            assert.deepEqual(links, [
                ['topbar', 'Eksporter CSV'],
                ['view-connections', 'Eksporter CSV'],
                ['view-reports', 'CSV'],
            ]);

            await page.click('.navBtn[data-view="connections"]');
            const [download] = await Promise.all([page.waitForEvent('download'), page.click('#view-connections a:has-text("Eksporter CSV")')]);
            assert.equal(download.suggestedFilename(), 'parvel-connections.csv');
            const [header, ...records] = parseCSV(fs.readFileSync(await download.path(), 'utf8'));
            assert.deepEqual(header, ['protocol', 'program', 'pid', 'local', 'remote_ip', 'remote_port', 'state', 'country', 'org', 'lat', 'lon', 'risk', 'first_seen', 'last_seen', 'seen_count']);
            const table = await cells(page, 'connectionsRowsFull');
            assert.equal(records.length, table.length);
            assert.equal(records.length, 53);
            records.forEach(([protocol, program, pid, local, ip, port, state, country, org, , , risk, firstSeen], i) => {
                // last_seen moves on with every cycle; everything else must agree.
                const shown = table[i];
                assert.deepEqual(shown.slice(0, 5), [`${program} ${protocol}`, pid, local, `${ip}:${port}`, squash(`${country} ${org}`)], `row ${i}`);
                assert.match(shown[5], new RegExp(`^${risk} \\(\\d+\\) ${state}$`), `row ${i}`);
                assert.ok(shown[6].startsWith(firstSeen + ' '), `row ${i}`);
            });
            assert.equal(records.filter((r) => r[1] === HOSTILE).length, 2);
        });
    });
});

describe('with no outside connections', () => {
    let service;
    before(async () => {
        service = await startService({ data: 'quiet', label: 'lists-quiet' });
        await eventually(async () => (await getSnapshot()).capture_mode !== '', { timeout: 20000, message: 'the first capture' });
    });
    after(async () => {
        await service?.stop();
    });

    test('the connection tables show their empty rows, the program and country tables stay empty', async () => {
        await withBrowser(CLIPBOARD, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const shown = await page.evaluate(() => {
                const body = (id) => [...document.getElementById(id).rows].map((tr) => [...tr.cells].map((td) => [td.colSpan, td.textContent, getComputedStyle(td).color]));
                return {
                    rows: body('rows'),
                    full: body('connectionsRowsFull'),
                    programs: body('programRowsFull'),
                    progRows: body('progRows'),
                    countryRows: body('countryRows'),
                    alerts: [alertRows.innerText, alertRowsFull.innerText],
                    muted: getComputedStyle(document.querySelector('.muted')).color,
                };
            });
            const m = shown.muted;
            assert.deepEqual(shown, {
                rows: [[[3, 'Ingen aktive eksterne tilkoblinger funnet akkurat nå.', m]]],
                full: [[[7, 'Ingen aktive eksterne tilkoblinger funnet.', m]]],
                programs: [[[5, 'Ingen programmer med eksterne tilkoblinger akkurat nå.', m]]],
                progRows: [],
                countryRows: [],
                alerts: ['Ingen varsler ennå.', 'Ingen varsler ennå.'],
                muted: m,
            });

            // The empty row is not a record: a click leaves the detail panel alone, and a copy
            // copies the row as it reads.
            const before = await page.textContent('#detail');
            await page.click('#rows tr');
            assert.equal(await page.textContent('#detail'), before);
            await page.click('.navBtn[data-view="connections"]');
            await page.click('button:has-text("Kopier tabell")');
            assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Ingen aktive eksterne tilkoblinger funnet.');
        });
    });

    test('controlled snapshots: no remote address, no state, every risk class; the chosen tab survives renders', async () => {
        const base = {
            protocol: 'TCP', local: '10.0.0.5:50001', remote_port: '443', pid: 77, program: 'app.exe', country: 'Norway', org: 'AS64500 Example',
            lat: 59.9, lon: 10.7, first_seen: '2026-03-01T12:00:00+01:00', last_seen: '2026-03-01T12:00:02+01:00',
        };
        const conns = [
            { ...base, remote_ip: '', remote_port: '5353', state: '', risk: 'unknown', risk_score: 35 },
            { ...base, remote_ip: '203.0.113.1', state: 'Established', risk: 'elevated', risk_score: 70 },
            { ...base, remote_ip: '203.0.113.2', state: 'TimeWait', risk: 'normal', risk_score: 10 },
            { ...base, remote_ip: '203.0.113.3', state: 'Established', risk: 'local', risk_score: 10 },
            { ...base, remote_ip: '203.0.113.4', state: '', risk: undefined, risk_score: undefined },
        ];
        const snap = (connections, extra = {}) => ({
            now: '2026-03-01T12:00:02+01:00', connections, programs: [], countries: [{ country: 'Norway', count: 5, unique_ips: 4 }],
            total_connections: connections.length, ...extra,
        });
        await withBrowser({}, async ({ page, context }) => {
            const control = await controlSnapshots(context, snap(conns));
            await page.goto(BASE + '/');
            await waitForRender(page);
            const shown = await page.evaluate(() => ({
                rows: [...document.querySelectorAll('#rows tr')].map((tr) => [tr.cells[1].innerText.replace(/\s+/g, ' '), tr.cells[2].querySelector('span').textContent, tr.cells[2].querySelector('span').className]),
                full: [...document.querySelectorAll('#connectionsRowsFull tr')].map((tr) => [tr.cells[3].textContent, tr.cells[3].querySelector('.pill').textContent, tr.cells[5].querySelector('span').textContent, tr.cells[5].querySelector('span').className]),
                redColour: getComputedStyle(document.querySelector('#rows .red')).color,
            }));
            assert.deepEqual(shown.rows, [
                ['lokal/UDP Norway AS64500 Example', 'unknown', 'yellow'],
                ['203.0.113.1 Norway AS64500 Example', 'Established', 'red'],
                ['203.0.113.2 Norway AS64500 Example', 'TimeWait', 'green'],
                ['203.0.113.3 Norway AS64500 Example', 'Established', 'green'],
                ['203.0.113.4 Norway AS64500 Example', '', 'green'],
            ]);
            assert.deepEqual(shown.full, [
                [':5353', '', 'unknown (35)', 'yellow'],
                ['203.0.113.1:443', '203.0.113.1', 'elevated (70)', 'red'],
                ['203.0.113.2:443', '203.0.113.2', 'normal (10)', 'green'],
                ['203.0.113.3:443', '203.0.113.3', 'local (10)', 'green'],
                ['203.0.113.4:443', '203.0.113.4', ' (0)', 'green'],
            ]);
            // The tables use the theme's colours, not the map's fixed ones.
            assert.equal(shown.redColour, 'rgb(255, 48, 72)');
            await page.click('#lightBtn');
            assert.equal(await page.$eval('#rows .red', (e) => getComputedStyle(e).color), 'rgb(227, 37, 51)');

            // The connection without an address opens its detail under the program's name.
            await page.locator('#rows tr').first().click();
            assert.equal(await page.textContent('#detail h3'), 'app.exe');

            // Tabs: one pane at a time, and the choice holds through the next renders.
            const tabs = () => page.evaluate(() => ({
                panes: [...document.querySelectorAll('.pane.active')].map((p) => p.id),
                tabs: [...document.querySelectorAll('.tab.active')].map((t) => t.textContent),
            }));
            assert.deepEqual(await tabs(), { panes: ['programs'], tabs: ['Programmer'] });
            await page.click('.tab:has-text("Land")');
            assert.deepEqual(await tabs(), { panes: ['countries'], tabs: ['Land'] });
            assert.equal(await page.locator('#countryRows tr').count(), 1);
            await control.show(page, snap(conns.slice(1)));
            await control.show(page, snap([]));
            assert.deepEqual(await tabs(), { panes: ['countries'], tabs: ['Land'] });
            await page.click('.tab:has-text("Varsler")');
            assert.deepEqual(await tabs(), { panes: ['alerts'], tabs: ['Varsler'] });
        });
    });
    test('a refresh that changes, adds and drops rows leaves exactly what a fresh page would show', async () => {
        const c = (ip, fields = {}) => ({
            protocol: 'TCP', local: '10.0.0.5:50001', remote_ip: ip, remote_port: '443', state: 'Established', pid: 7,
            program: 'a.exe', country: 'Norway', org: 'Org', lat: 59.9, lon: 10.7, risk: 'normal', risk_score: 10,
            first_seen: '2026-03-01T12:00:00+01:00', last_seen: '2026-03-01T12:00:02+01:00', ...fields,
        });
        const snap = (connections) => ({
            now: '2026-03-01T12:00:02+01:00', connections,
            programs: [...new Set(connections.map((x) => x.program))].map((program) => ({ program, count: 1, unique_ips: 1, pids: [7] })),
            countries: connections.length ? [{ country: 'Norway', count: connections.length, unique_ips: 1 }] : [],
            total_connections: connections.length,
        });
        const sequence = [
            snap([c('203.0.113.1'), c('203.0.113.2'), c('203.0.113.3')]),
            // last seen moves on, one row changes program and risk, two rows are added
            snap([c('203.0.113.1', { last_seen: 'later' }), c('203.0.113.2', { program: '<b>b</b>.exe', risk: 'elevated' }),
                c('203.0.113.3'), c('203.0.113.4'), c('203.0.113.5', { state: '' })]),
            // rows dropped from the end and from the middle
            snap([c('203.0.113.1'), c('203.0.113.5')]),
            snap([]),
            snap([c('198.51.100.9', { program: 'new.exe' })]),
        ];
        await withBrowser({}, async ({ page, context }) => {
            const control = await checkEachAgainstFresh(page, context, sequence, false);
            // A click acts on the record the row shows now, not the one it was made for.
            await control.show(page, sequence[0]);
            await control.show(page, snap([c('203.0.113.1', { program: 'moved.exe' }), c('203.0.113.2')]));
            await page.locator('#rows tr').first().click();
            assert.match(await page.textContent('#detail'), /moved\.exe/);
        });
    });

    test('cells whose texts change in place hold exactly the nodes a fresh page would make', async () => {
        const c = (ip, fields = {}) => ({
            protocol: 'TCP', local: '10.0.0.5:50001', remote_ip: ip, remote_port: '443', state: 'Established', pid: 7,
            program: 'a.exe', country: 'Norway', org: 'Org', lat: 59.9, lon: 10.7, risk: 'normal', risk_score: 10,
            first_seen: '2026-03-01T12:00:00+01:00', last_seen: '2026-03-01T12:00:02+01:00', seen_count: 1, ...fields,
        });
        const snap = (connections) => ({
            now: '2026-03-01T12:00:02+01:00', connections,
            programs: [...new Set(connections.map((x) => x.program))].map((program, i) => ({ program, count: i + 1, unique_ips: 9 + i, pids: [7, i] })),
            countries: [...new Set(connections.map((x) => x.country))].map((country) => ({ country, count: 1, unique_ips: 1 })),
            total_connections: connections.length,
        });
        // Texts with references, line ends the parser rewrites, NUL, lone and paired surrogates,
        // texts that turn empty and back: each must end in the nodes a fresh parse gives.
        const sequence = [
            snap([c('203.0.113.1'), c('203.0.113.2'), c('203.0.113.3')]),
            snap([c('203.0.113.1', { last_seen: 'later & <later>', seen_count: 2 }), c('203.0.113.2', { local: '10.0.0.5:50002', risk_score: 70 }),
                c('203.0.113.3', { org: '' })]),
            snap([c('203.0.113.1', { last_seen: '' }), c('203.0.113.2', { org: 'CR\r\nLF\rend' }), c('203.0.113.3', { org: 'Org', program: 'nul\u0000.exe' })]),
            snap([c('203.0.113.1', { last_seen: 'x\ud800y' }), c('203.0.113.2', { org: 'emoji \u{1F642}', pid: 8 }),
                c('203.0.113.3', { program: 'a &amp; b "q" \'s\'', country: 'Norge' })]),
            snap([c('203.0.113.1', { last_seen: 'back' }), c('203.0.113.2', { state: '', first_seen: 'first' }),
                c('203.0.113.3', { program: '&nbsp;&#39;', country: 'Norge' })]),
            snap([c('203.0.113.1', { last_seen: 'back\u0000' }), c('203.0.113.2', { state: 'TimeWait', first_seen: 'first' }),
                c('203.0.113.3', { program: 'plain', risk: 'unknown', risk_score: undefined })]),
        ];
        await withBrowser({}, async ({ page, context }) => {
            await checkEachAgainstFresh(page, context, sequence, true);
        });
    });

    test('a table cell reads no record field beyond the ones its column names', async () => {
        await withBrowser({}, async ({ page }) => {
            await page.goto(BASE + '/');
            await waitForRender(page);
            const misses = await page.evaluate(() => {
                const tables = { CONNECTION_COLUMNS, CONNECTION_COLUMNS_FULL, PROGRAM_COLUMNS, PROGRAM_COLUMNS_FULL, COUNTRY_COLUMNS };
                const full = {
                    protocol: 'TCP', local: '10.0.0.5:50001', remote: '203.0.113.1:443', remote_ip: '203.0.113.1', remote_port: '443',
                    state: 'Established', pid: 7, program: 'a.exe', country: 'Norway', org: 'Org', lat: 59.9, lon: 10.7, risk: 'normal',
                    risk_score: 10, first_seen: 'first', last_seen: 'last', seen_count: 3, flow_level: 2, count: 4, unique_ips: 11, pids: [7, 8],
                };
                const bases = [full, { ...full, state: '', remote_ip: '', risk: 'elevated', unique_ips: 3, pids: null }, {}];
                const values = [undefined, null, '', 0, 12, 'elevated', 'unknown', 'Established', '<i>x</i>', [1, 2]];
                const names = Object.keys(full);
                const found = [];
                for (const [table, columns] of Object.entries(tables)) {
                    columns.forEach((col, j) => {
                        for (const base of bases) {
                            for (const name of names.filter((n) => !col.fields.includes(n))) {
                                for (const v of values) {
                                    if (col.html({ ...base, [name]: v }) !== col.html(base)) found.push(`${table}[${j}] reads ${name}`);
                                }
                            }
                        }
                    });
                }
                return [...new Set(found)];
            });
            assert.deepEqual(misses, []);
        });
    });
});
