// Reads an E57 file with the independent web-e57 reader and prints what it found as JSON.
// Usage: node read_e57.mjs <node_modules folder> <file.e57>
import { readFileSync } from "fs";
import { join } from "path";
import { pathToFileURL } from "url";

const [modules, file] = process.argv.slice(2);
const glue = await import(pathToFileURL(join(modules, "web-e57", "e57_bg.js")).href);
const wasmBytes = readFileSync(join(modules, "web-e57", "e57_bg.wasm"));
const { instance } = await WebAssembly.instantiate(wasmBytes, { "./e57_bg.js": glue });
glue.__wbg_set_wasm(instance.exports);

const data = new Uint8Array(readFileSync(file));
const out = {};
for (const format of ["XML", "XYZ"]) {
  try {
    out[format] = String(glue.convertE57(data, format));
  } catch (e) {
    out[format + "Error"] = String(e);
  }
}
process.stdout.write(JSON.stringify(out));
