// Reads a LAS file with @loaders.gl/las and prints its positions and colours as JSON.
// Usage: node read_las.mjs <node_modules folder> <file.las>
import { readFileSync } from "fs";
import { join } from "path";
import { pathToFileURL } from "url";

const [modules, file] = process.argv.slice(2);
const { parse } = await import(pathToFileURL(join(modules, "@loaders.gl/core/dist/index.js")).href);
const { LASLoader, LAZRsLoader } = await import(pathToFileURL(join(modules, "@loaders.gl/las/dist/index.js")).href);
// The laz-rs build fetches its wasm by URL, which node cannot do for files: hand it the bytes.
const lazRs = join(modules, "@loaders.gl/las/dist/libs/laz-rs-wasm");
const { default: initLazRs } = await import(pathToFileURL(join(lazRs, "laz_rs_wasm.js")).href);
await initLazRs({ module_or_path: readFileSync(join(lazRs, "laz_rs_wasm_bg.wasm")) });
const bytes = readFileSync(file);
// laz-perf reads up to LAS 1.3; the laz-rs build reads 1.4 too.
const minor = bytes[25];
const data = await parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength), minor >= 4 ? LAZRsLoader : LASLoader,
                         { worker: false, las: { shape: "mesh", colorDepth: "auto" } });
const position = Array.from(data.attributes.POSITION.value);
const colour = data.attributes.COLOR_0 ? Array.from(data.attributes.COLOR_0.value) : [];
process.stdout.write(JSON.stringify({ count: data.header.vertexCount, position, colour,
                                      size: data.attributes.COLOR_0 ? data.attributes.COLOR_0.size : 0 }));
