// The official OpenAI library against sable-serve: the speech call in each
// format (files written for the Python side to decode), the model list, and
// a bad request surfacing as the library's own error type.
// usage: node openai_client.cjs BASE_URL OUT_DIR   (SABLE_NPM_DIR: node_modules' parent)
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const requireNpm = createRequire(path.resolve(process.env.SABLE_NPM_DIR, "package.json"));
const OpenAI = requireNpm("openai");

async function main() {
  const [baseURL, outDir] = process.argv.slice(2);
  const client = new OpenAI({ baseURL, apiKey: "not-needed", maxRetries: 0, timeout: 120000 });
  const report = { formats: {}, models: null, error: null };

  const models = await client.models.list();
  report.models = models.data.map((m) => m.id);

  for (const format of ["mp3", "wav", "opus", "flac", "pcm"]) {
    const response = await client.audio.speech.create({
      model: "tts-1", voice: "alloy", input: "Hello from the OpenAI client.", response_format: format, speed: 1.25,
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    fs.writeFileSync(path.join(outDir, "speech." + format), bytes);
    report.formats[format] = { contentType: response.headers.get("content-type"), bytes: bytes.length };
  }
  // Without response_format the library sends none, and the service's default applies.
  const plain = await client.audio.speech.create({ model: "tts-1", voice: "alloy", input: "Default format." });
  fs.writeFileSync(path.join(outDir, "speech.default"), Buffer.from(await plain.arrayBuffer()));
  report.defaultContentType = plain.headers.get("content-type");

  try {
    await client.audio.speech.create({ model: "tts-1", voice: "alloy", input: "Too fast.", speed: 9 });
  } catch (e) {
    report.error = {
      isBadRequest: e instanceof OpenAI.BadRequestError, status: e.status, param: e.param, type: e.type,
      message: e.message,
    };
  }
  process.stdout.write(JSON.stringify(report));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
