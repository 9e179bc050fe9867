// What the trust checks cost per answer in the page: the ink share of a crop
// (as measured, at most 480 px wide), the run comparison of two
// transcriptions, and the character diff shown for a flagged pair. Prints the
// median of many rounds, so a noisy shared machine still gives a fair figure.
import { inkShare, compareRuns, diffSegments, injectionHits } from '../../static/js/trust.js';

function median(fn, rounds = 41, inner = 20) {
  const times = [];
  for (let r = 0; r < rounds; r += 1) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < inner; i += 1) fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6 / inner);
  }
  times.sort((a, b) => a - b);
  return times[(times.length - 1) >> 1];
}

// A crop of writing: dark strokes over a share of light paper.
function crop(width, height, share) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let p = 0; p < width * height; p += 1) {
    const v = ((p * 2654435761) >>> 0) / 2 ** 32 < share ? 30 : 245;
    data.set([v, v, v, 255], p * 4);
  }
  return data;
}

const SENTENCE = '식물은 엽록체에서 빛에너지를 이용해 이산화탄소와 물로 포도당을 만들고 산소를 내보낸다. ';
const text = (n) => SENTENCE.repeat(Math.ceil(n / SENTENCE.length)).slice(0, n);
const altered = (s) => s.replace(/포도당/g, '녹말을').replace(/엽록체/, '엽녹체');

const rows = [];
for (const [w, h] of [[480, 128], [480, 480]]) {
  const data = crop(w, h, 0.08);
  rows.push([`ink share ${w}x${h}`, median(() => inkShare(data, w))]);
}
for (const n of [60, 200, 500]) {
  const a = text(n);
  const b = altered(a);
  rows.push([`compare runs ${n} chars`, median(() => compareRuns({ score: 5, ocr_text: a }, { score: 5, ocr_text: b }))]);
  rows.push([`diff segments ${n} chars`, median(() => diffSegments(a, b), 21, 5)]);
  rows.push([`injection table ${n} chars`, median(() => injectionHits(a))]);
}
for (const [name, ms] of rows) console.log(`${name.padEnd(28)} median ${ms.toFixed(4)} ms`);
