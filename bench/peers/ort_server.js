// Times the exported decoder under ONNX Runtime (onnxruntime-node, CPU) for
// bench/peers/decoder_peers.py: one request per line on stdin.
//
//   node ort_server.js MODEL.onnx THREADS
//
// start-up answer: "ready"
// request:         "run LATENT.f32 FRAMES OUT.f32"  (raw float32 [1, 192, FRAMES])
// answer:          "ok SECONDS SAMPLES"             (the output written to OUT.f32)
'use strict';
const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

async function main() {
  const [model, threads] = process.argv.slice(2);
  if (!model || !threads) {
    process.stderr.write('usage: node ort_server.js MODEL.onnx THREADS\n');
    process.exit(2);
  }
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
  });
  process.stdout.write('ready\n');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [word, latent, frames, out] = line.trim().split(/\s+/);
    if (word === 'quit') break;
    try {
      if (word !== 'run' || !latent || !frames || !out) throw new Error('expected: run LATENT FRAMES OUT');
      const bytes = fs.readFileSync(latent);
      const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
      const z = new ort.Tensor('float32', data, [1, 192, Number(frames)]);
      const t0 = process.hrtime.bigint();
      const result = await session.run({ z });
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      const y = result.y.data;
      fs.writeFileSync(out, Buffer.from(y.buffer, y.byteOffset, y.byteLength));
      process.stdout.write(`ok ${seconds.toFixed(6)} ${y.length}\n`);
    } catch (e) {
      process.stdout.write(`error ${String(e.message).replace(/\s+/g, ' ')}\n`);
    }
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
