// The anchor of the map service's benchmarks: the npm package staticmaps
// (Node with sharp) rendering the maps that the service renders, from the same
// loopback tile server, with one red marker and its default of 2 tile requests
// in flight. Run by scripts/benchmark with staticmaps installed in the build
// folder; prints one line of JSON.
//
//   node bench_staticmaps.mjs maps --modules DIR --tiles URL --size WxH
//        --centres LAT,LON;... --runs N [--save FILE]
//       renders the maps one after another, each centre in turn, after one
//       unmeasured round; per map median and 99th percentile in ms.
//   node bench_staticmaps.mjs load --modules DIR --tiles URL --size WxH
//        --centres LAT,LON;... --concurrency C --seconds S
//       C maps in flight at all times for S seconds (and at least 2 C maps);
//       maps per second, as a service built on staticmaps would serve them.
// Both report the process's peak resident size in KiB.
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [mode, ...rest] = process.argv.slice(2);
const options = {};
for (let i = 0; i < rest.length; i += 2)
    options[rest[i].replace(/^--/, '')] = rest[i + 1];

const require = createRequire(join(resolve(options.modules), 'noop.js'));
const StaticMaps = require('staticmaps');
const sharp = require('sharp');

const [width, height] = options.size.split('x').map(Number);
const centres = options.centres.split(';').map((text) => text.split(',').map(Number));
// The zoom level that the window program asks for.
const zoom = 12;

// A red pin of about the size of the service's, tip at the bottom centre.
const markerWidth = 22;
const markerHeight = 36;
const markerFile = join(mkdtempSync(join(tmpdir(), 'bench-staticmaps-')), 'marker.png');
writeFileSync(markerFile, await sharp(Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${markerWidth}" height="${markerHeight}">
       <path d="M11 35 C 8 24, 1 19, 1 11 A 10 10 0 1 1 21 11 C 21 19, 14 24, 11 35 Z"
             fill="#e53935" stroke="#8b1a1a" stroke-width="1"/>
       <text x="11" y="15" font-family="DejaVu Sans" font-size="11" font-weight="bold"
             fill="#000" text-anchor="middle">Y</text>
     </svg>`)).png().toBuffer());

async function render([latitude, longitude]) {
    const map = new StaticMaps({ width, height, tileUrl: options.tiles, tileRequestLimit: 2 });
    map.addMarker({
        img: markerFile,
        coord: [longitude, latitude],
        width: markerWidth,
        height: markerHeight,
        offsetX: markerWidth / 2,
        offsetY: markerHeight,
    });
    await map.render([longitude, latitude], zoom);
    return map.image.buffer('image/png');
}

function percentile(sorted, fraction) {
    // Nearest rank: the smallest value that at least that fraction of the
    // runs does not exceed.
    return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

const peakKiB = () => process.resourceUsage().maxRSS;
let result;
if (mode === 'maps') {
    for (const centre of centres)
        await render(centre);
    const times = [];
    for (let run = 0; run < Number(options.runs); ++run) {
        const started = process.hrtime.bigint();
        const png = await render(centres[run % centres.length]);
        times.push(Number(process.hrtime.bigint() - started) / 1e6);
        if (run === 0 && options.save)
            writeFileSync(options.save, png);
    }
    times.sort((a, b) => a - b);
    result = { median: percentile(times, 0.5), p99: percentile(times, 0.99), runs: times.length };
} else if (mode === 'load') {
    const concurrency = Number(options.concurrency);
    const until = Date.now() + 1000 * Number(options.seconds);
    let completed = 0;
    let next = 0;
    const started = process.hrtime.bigint();
    const worker = async () => {
        while (Date.now() < until || next < 2 * concurrency) {
            await render(centres[next++ % centres.length]);
            ++completed;
        }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    result = { mapsPerSecond: completed / seconds, completed, seconds };
} else {
    throw new Error(`unknown mode ${mode}`);
}
result.peakKiB = peakKiB();
console.log(JSON.stringify(result));
