// The page's side of the largest avatar (2 MiB), as figures (not a test; run by scripts/bench-avatar):
// the picked file to the command's list of byte values and the request text, and the answer's text
// back to the picture. Median of BENCH_AVATAR_ROUNDS (15).
import { it } from 'vitest';
import { byteList, pictureBytes } from '../src/account';

const ROUNDS = Number(process.env.BENCH_AVATAR_ROUNDS || 15);

function median(run: () => void): number {
  const ms: number[] = [];
  for (let k = 0; k < ROUNDS; k++) {
    const t0 = performance.now();
    run();
    ms.push(performance.now() - t0);
  }
  return ms.sort((a, b) => a - b)[Math.floor(ms.length / 2)];
}

it('avatar of 2 MiB', () => {
  const picture = new Uint8Array(2 * 1024 * 1024);
  for (let i = 0; i < picture.length; i++) picture[i] = (i * 2654435761) >>> 24;
  let list: number[] = [];
  const toList = median(() => (list = byteList(picture.buffer)));
  const before = median(() => void Array.from(new Uint8Array(picture.buffer)));
  const request = median(() => void JSON.stringify({ cmd: 'set_avatar', args: { bytes: list } }));
  const answer = JSON.stringify({ ok: true, result: list });
  const parsed = median(() => void JSON.parse(answer));
  const back = median(() => void pictureBytes(list));
  const fmt = (ms: number) => ms.toFixed(1).padStart(7) + ' ms';
  console.log(`file -> byte list        ${fmt(toList)}   (Array.from: ${fmt(before).trim()})`);
  console.log(`byte list -> request     ${fmt(request)}   (JSON text, as the bridge sends it)`);
  console.log(`answer text -> list      ${fmt(parsed)}   (JSON.parse, as the bridge delivers it)`);
  console.log(`list -> picture bytes    ${fmt(back)}`);
});
