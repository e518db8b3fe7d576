// The page's pure helpers, run inside the page as the dashboard runs them: byte formatting, the
// needle scale, the address hash and its fallback position, the flow curve, escaping and the rules
// that decide how a connection is drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, openBrowser, assertClean, waitForRender, BASE } from './harness.mjs';

let service;
let browser;
before(async () => {
    service = await startService({ data: 'quiet', label: 'functions' });
    browser = await openBrowser();
    await browser.page.goto(BASE + '/');
    await waitForRender(browser.page);
});
after(async () => {
    await browser?.close();
    await service?.stop();
});

// Calls the page's function fnName once per case with the case's arguments.
function runCases(fnName, cases) {
    return browser.page.evaluate(
        ([name, args]) => args.map((a) => window[name](...a)),
        [fnName, cases.map((c) => c[0])],
    );
}

test('fmtB and fmtBps step by 1024 up to TB and round as the gauges need', async () => {
    const GiB = 1024 ** 3;
    const cases = [
        [[0], '0 B'],
        [[undefined], '0 B'],
        [[null], '0 B'],
        [['2048'], '2.0 KB'],
        [[1023], '1023 B'],
        [[1023.5], '1024 B'],
        [[1536], '1.5 KB'],
        [[10239], '10.0 KB'], // 9.999 KB: unit chosen before rounding, one decimal kept
        [[10240], '10 KB'],
        [[1048575], '1024 KB'],
        [[10485760], '10 MB'],
        [[5 * GiB], '5.0 GB'],
        [[10 * GiB], '10 GB'],
        [[1099511627776], '1.0 TB'],
        [[3 * 1024 ** 5], '3072 TB'], // nothing above TB
    ];
    assert.deepEqual(await runCases('fmtB', cases), cases.map((c) => c[1]));

    const rates = [
        [[0], '0 B/s'],
        [[1023], '1023 B/s'],
        [[1536], '1.5 KB/s'],
        [[10485760], '10 MB/s'],
    ];
    assert.deepEqual(await runCases('fmtBps', rates), rates.map((c) => c[1]));
});

test('degForBps maps bytes per second onto the logarithmic needle scale', async () => {
    const cases = [
        [[0], -90],
        [[undefined], -90],
        [[125000], -65.37], // 1 Mbit/s
        [[1250000], -4.8], // 10 Mbit/s
        [[12500000], 73.99], // 100 Mbit/s
        [[20000000], 90],
        [[1e12], 90],
    ];
    const got = await runCases('degForBps', cases);
    cases.forEach(([[n], want], i) => {
        assert.ok(Math.abs(got[i] - want) < 0.01, `degForBps(${n}) = ${got[i]}, want about ${want}`);
    });
    // Full scale is reached exactly, not approximately.
    assert.equal(got[5], 90);
    assert.equal(got[0], -90);
});

test('hashIP and fallbackLL give the service\'s own estimate for an address', async () => {
    const hashes = [
        [['203.0.113.7'], 2412736736],
        [['8.8.8.8'], 672416809],
        [['x'], 4245442695],
    ];
    assert.deepEqual(await runCases('hashIP', hashes), hashes.map((c) => c[1]));

    const positions = [
        [['203.0.113.7'], [23.36, -102.48]],
        [['8.8.8.8'], [-7.91, -83.72]],
        [[''], [10.95, 87.6]], // the empty text is hashed as "x"
        [['x'], [10.95, 87.6]],
    ];
    const got = await runCases('fallbackLL', positions);
    positions.forEach(([[ip], want], i) => {
        assert.ok(
            Math.abs(got[i][0] - want[0]) < 1e-9 && Math.abs(got[i][1] - want[1]) < 1e-9,
            `fallbackLL(${JSON.stringify(ip)}) = ${got[i]}, want ${want}`,
        );
    });
    // Division before addition, as the service does: 8.8.8.8 lands on the same float it sends.
    assert.equal(got[1][0], -7.909999999999997);
    assert.deepEqual(got[2], got[3]);
});

test('the projection and the flow curve', async () => {
    const [home] = await runCases('lonLatToXY', [[[66.3128, 14.142]]]);
    assert.ok(Math.abs(home[0] - 539.28) < 0.01 && Math.abs(home[1] - 65.8) < 0.01, `home at ${home}`);

    const [estimated] = await runCases('lonLatToXY', [[[23.36, -102.48]]]);
    const curves = [
        [[home, estimated], 'M539.3,65.8 Q377.3,58.5 215.3,185.1'],
        // The further apart the ends, the more the curve bows north.
        [[[100, 200], [100, 200]], 'M100.0,200.0 Q100.0,160.0 100.0,200.0'],
        [[[0, 250], [1000, 250]], 'M0.0,250.0 Q500.0,126.7 1000.0,250.0'],
    ];
    assert.deepEqual(await runCases('bezier', curves), curves.map((c) => c[1]));
});

test('esc makes any snapshot text safe inside markup', async () => {
    const cases = [
        [[`<img src=x onerror="alert('1')">&`], '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;'],
        [['Åpne & lukk'], 'Åpne &amp; lukk'],
        [[null], ''],
        [[undefined], ''],
        [[0], '0'],
        [[4321], '4321'],
    ];
    assert.deepEqual(await runCases('esc', cases), cases.map((c) => c[1]));
});

test('usableGeo accepts only real coordinates of an address', async () => {
    const cases = [
        [[{ remote_ip: '203.0.113.7', lat: 0, lon: 0 }], false],
        [[{ remote_ip: '203.0.113.7', lat: -0, lon: 0 }], false],
        [[{ remote_ip: '203.0.113.7', lat: 0, lon: 10.5 }], true],
        [[{ remote_ip: '203.0.113.7', lat: 59.9139, lon: 10.75 }], true],
        [[{ remote_ip: '203.0.113.7', lat: '59.9', lon: '10.7' }], true],
        [[{ remote_ip: '203.0.113.7', lat: null, lon: 10 }], false],
        [[{ remote_ip: '203.0.113.7', lon: 10 }], false],
        [[{ remote_ip: '203.0.113.7', lat: 'north', lon: 10 }], false],
        [[{ remote_ip: '', lat: 59.9, lon: 10.7 }], false],
    ];
    assert.deepEqual(await runCases('usableGeo', cases), cases.map((c) => c[1]));
});

test('risk colours and flow widths', async () => {
    const colours = [
        [[{ risk: 'elevated' }], '#ff3048'],
        [[{ risk: 'unknown' }], '#ffd22e'],
        [[{ risk: 'normal' }], '#20e47c'],
        [[{ risk: 'local' }], '#20e47c'],
        [[{}], '#20e47c'],
    ];
    assert.deepEqual(await runCases('riskColor', colours), colours.map((c) => c[1]));

    const widths = [
        [[{}], 2.4],
        [[{ flow_level: 0 }], 2.4],
        [[{ flow_level: 1 }], 2.4],
        [[{ flow_level: 3 }], 4.4],
        [[{ flow_level: 5 }], 6.4],
        [[{ flow_level: 9 }], 6.4],
    ];
    const got = await runCases('flowWidth', widths);
    widths.forEach(([[c], want], i) => assert.ok(Math.abs(got[i] - want) < 1e-9, `flowWidth(${JSON.stringify(c)}) = ${got[i]}`));
});

test('the session logged no error and requested nothing beyond its own service', () => {
    assertClean(browser);
});
