// Draws the dashboard's emblem and writes it as assets/parvel-logo.png.
//
//   node tools/logo/make_logo.mjs [output.png]
//
// The emblem is a globe with its grid, crossed by one glowing flow from a home point to a remote
// point: what the dashboard shows, in one picture. It is drawn on a transparent background so the
// page's round logo frame supplies the backdrop, and its colours are mid-tones that stand out both
// on the dark frame and on the light one. The page shows it at 134 CSS pixels cropped to a
// 124 pixel circle, so everything sits well inside the central circle and the image is drawn at
// twice that size for sharp high-density screens.
//
// Only Node's own modules are used: shapes are signed distances, anti-aliased by their distance
// to the pixel centre, composited in premultiplied RGBA and written as an 8-bit RGBA PNG.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const output = process.argv[2] || path.resolve(here, '../../assets/parvel-logo.png');

const SIZE = 268;
const S = SIZE / 134; // drawing units are CSS pixels of the 134 px image
const C = 67; // centre
const R = 47; // globe radius: the frame shows a circle of radius 62 around the centre

const GREEN = [32, 214, 118];
const BLUE = [43, 150, 240];
const TEAL = [30, 190, 190];

// Premultiplied RGBA canvas in floating point.
const img = new Float64Array(SIZE * SIZE * 4);

function blend(i, rgb, alpha) {
    if (alpha <= 0) return;
    const a = Math.min(1, alpha);
    img[i] = rgb[0] / 255 * a + img[i] * (1 - a);
    img[i + 1] = rgb[1] / 255 * a + img[i + 1] * (1 - a);
    img[i + 2] = rgb[2] / 255 * a + img[i + 2] * (1 - a);
    img[i + 3] = a + img[i + 3] * (1 - a);
}

// Coverage of a shape whose signed distance (negative inside) is d, in drawing units.
function cover(d) {
    const px = 1 / S;
    return Math.max(0, Math.min(1, 0.5 - d / px));
}

function mix(a, b, t) {
    return [0, 1, 2].map((k) => a[k] + (b[k] - a[k]) * t);
}

function paint(fn) {
    for (let py = 0; py < SIZE; py++) {
        for (let px = 0; px < SIZE; px++) {
            const x = (px + 0.5) / S;
            const y = (py + 0.5) / S;
            const r = fn(x, y);
            if (r) blend((py * SIZE + px) * 4, r[0], r[1]);
        }
    }
}

const discDist = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r;
const ringDist = (x, y, cx, cy, r, w) => Math.abs(Math.hypot(x - cx, y - cy) - r) - w / 2;

// Approximate distance to an ellipse outline (good enough for thin strokes).
function ellipseStrokeDist(x, y, cx, cy, rx, ry, w) {
    const dx = (x - cx) / rx;
    const dy = (y - cy) / ry;
    const k = Math.hypot(dx, dy);
    if (k === 0) return Math.min(rx, ry);
    const gx = dx / rx;
    const gy = dy / ry;
    const grad = Math.hypot(gx, gy) / k;
    return Math.abs(k - 1) / Math.max(grad, 1e-6) - w / 2;
}

// The flow: a quadratic curve sampled into a polyline, with its position along the curve.
const A = [C - 30, C + 21];
const B = [C + 31, C - 24];
const Q = [C - 12, C - 44];
const curve = [];
for (let i = 0; i <= 240; i++) {
    const t = i / 240;
    const u = 1 - t;
    curve.push([u * u * A[0] + 2 * u * t * Q[0] + t * t * B[0], u * u * A[1] + 2 * u * t * Q[1] + t * t * B[1], t]);
}
function curveDist(x, y) {
    let best = Infinity;
    let bestT = 0;
    for (let i = 0; i + 1 < curve.length; i++) {
        const [ax, ay, at] = curve[i];
        const [bx, by, bt] = curve[i + 1];
        const vx = bx - ax;
        const vy = by - ay;
        const len2 = vx * vx + vy * vy;
        let t = len2 ? ((x - ax) * vx + (y - ay) * vy) / len2 : 0;
        t = Math.max(0, Math.min(1, t));
        const d = Math.hypot(x - ax - t * vx, y - ay - t * vy);
        if (d < best) {
            best = d;
            bestT = at + (bt - at) * t;
        }
    }
    return [best, bestT];
}

// 1. Soft halo behind the globe.
paint((x, y) => {
    const d = Math.hypot(x - C, y - C);
    const a = 0.22 * Math.max(0, 1 - Math.abs(d - R) / 13);
    return [TEAL, a * a * 4];
});

// 2. The globe's body: a faint blue disc, lighter towards the upper left.
paint((x, y) => {
    const cov = cover(discDist(x, y, C, C, R));
    const t = Math.min(1, Math.hypot(x - (C - 18), y - (C - 18)) / (R * 1.6));
    return [mix([70, 170, 250], [20, 90, 170], t), cov * (0.30 - 0.12 * t)];
});

// 3. The grid: two meridians and three parallels, clipped to the globe.
paint((x, y) => {
    const inside = cover(discDist(x, y, C, C, R - 1.5));
    if (inside <= 0) return null;
    const w = 1.5;
    let d = Math.min(
        ellipseStrokeDist(x, y, C, C, R * 0.36, R, w),
        ellipseStrokeDist(x, y, C, C, R * 0.74, R, w),
        Math.abs(x - C) - w / 2,
        Math.abs(y - C) - w / 2,
        Math.abs(y - (C - R * 0.5)) - w / 2,
        Math.abs(y - (C + R * 0.5)) - w / 2,
    );
    return [BLUE, cover(d) * inside * 0.62];
});

// 4. The globe's rim: a ring shading from green at the top left to blue at the bottom right.
paint((x, y) => {
    const cov = cover(ringDist(x, y, C, C, R, 4.4));
    if (cov <= 0) return null;
    const t = Math.max(0, Math.min(1, ((x - C) + (y - C)) / (2 * R) + 0.5));
    return [mix(GREEN, BLUE, t), cov];
});

// 5. The flow's glow, then the flow itself, brighter towards the remote end.
paint((x, y) => {
    const [d] = curveDist(x, y);
    const a = Math.max(0, 1 - d / 9);
    return [GREEN, 0.32 * a * a];
});
paint((x, y) => {
    const [d, t] = curveDist(x, y);
    const cov = cover(d - 1.9);
    return [mix(GREEN, [120, 245, 175], t), cov];
});

// 6. The two end points: home in green with a light core, the remote point in blue.
function dot(cx, cy, r, rgb) {
    paint((x, y) => {
        const d = Math.hypot(x - cx, y - cy);
        const glow = Math.max(0, 1 - (d - r) / 8);
        return [rgb, d > r ? 0.35 * glow * glow : 0];
    });
    paint((x, y) => [rgb, cover(discDist(x, y, cx, cy, r))]);
    paint((x, y) => [[255, 255, 255], 0.95 * cover(discDist(x, y, cx, cy, r * 0.42))]);
}
dot(A[0], A[1], 6.2, GREEN);
dot(B[0], B[1], 5.2, BLUE);

// PNG encoding.
const crcTable = new Uint32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(buf) {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
    raw[y * (SIZE * 4 + 1)] = 0; // no filter
    for (let x = 0; x < SIZE; x++) {
        const i = (y * SIZE + x) * 4;
        const a = img[i + 3];
        const o = y * (SIZE * 4 + 1) + 1 + x * 4;
        // Un-premultiply for PNG's straight alpha.
        raw[o] = a > 0 ? Math.round(Math.min(1, img[i] / a) * 255) : 0;
        raw[o + 1] = a > 0 ? Math.round(Math.min(1, img[i + 1] / a) * 255) : 0;
        raw[o + 2] = a > 0 ? Math.round(Math.min(1, img[i + 2] / a) * 255) : 0;
        raw[o + 3] = Math.round(a * 255);
    }
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
ihdr[10] = 0;
ihdr[11] = 0;
ihdr[12] = 0;
const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
]);
fs.writeFileSync(output, png);
console.log(`${output}: ${SIZE}x${SIZE}, ${png.length} bytes`);
