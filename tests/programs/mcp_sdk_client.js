// Drives `QuillaneCLI mcp` with the official MCP TypeScript SDK client, as an assistant's host
// would. Usage: node mcp_sdk_client.js <QuillaneCLI> <mode> <settings.json> <config dir>; the
// settings file holds what each mode needs. Prints "all checks passed" and exits 0, or names
// the first check that failed and exits 1.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [cli, mode, settingsFile, configDir] = process.argv.slice(2);
const given = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, 'text', name);
  return { isError: result.isError === true, text: result.content[0].text };
}

async function tool(client, name, args) {
  const { isError, text } = await call(client, name, args);
  assert.ok(!isError, `${name} failed: ${text}`);
  return JSON.parse(text);
}

// Polls the job every half second until it is no longer running; the status of every round must
// be well formed.
async function waitForJob(client, job) {
  for (let round = 0; round < 1200; ++round) {
    const status = await tool(client, 'quillane_job_status', { job });
    assert.equal(status.job, job);
    assert.ok(Number.isInteger(status.elapsed_seconds));
    if (status.state !== 'running') {
      assert.ok(!('stage' in status), JSON.stringify(status));
      return status;
    }
    // The stage names the step; training figures come only with training under way.
    assert.match(status.stage, /^(starting|frames · |sparse · |training · )/);
    if ('iteration' in status) {
      assert.match(status.stage, /^training · /);
      assert.ok(status.total_iterations > 0 && Number.isInteger(status.splats));
    }
    if ('stage_progress' in status) assert.doesNotMatch(status.stage, /^training/);
    if ('batch_item' in status) {
      assert.equal(status.kind, 'batch');
      assert.equal(status.batch_items, 1);
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  throw new Error(`${job} never ended`);
}

async function core(client) {
  assert.equal(client.getServerVersion().name, 'quillane');
  assert.equal(client.getServerVersion().version, '1.3.2');
  assert.match(client.getInstructions(), /^Quillane turns photos, video and lidar scans/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'quillane_run', 'quillane_import', 'quillane_train', 'quillane_create_batch', 'quillane_batch',
    'quillane_job_status', 'quillane_job_result', 'quillane_list_projects', 'quillane_project_info',
    'quillane_capture_advice']);

  const { resources } = await client.listResources();
  const log = resources.find((r) => r.name === `${given.projectName} training log`);
  assert.ok(log, `no training log among ${JSON.stringify(resources)}`);
  assert.equal(log.mimeType, 'text/plain');
  const { contents } = await client.readResource({ uri: log.uri });
  assert.equal(contents[0].uri, log.uri);
  assert.equal(contents[0].text, fs.readFileSync(given.trainingLog, 'utf8'));
  await assert.rejects(client.readResource({ uri: 'file:///etc/passwd%00/training.log' }),
                       (error) => error.code === -32602);
  await assert.rejects(client.readResource({ uri: 'file:///etc/passwd' }),
                       (error) => error.code === -32602 && /Only training.log/.test(error.message));

  const info = await tool(client, 'quillane_project_info', { project: given.project });
  assert.equal(info.project, given.project);
  assert.equal(info.has_reconstruction, true);
  assert.ok(info.splats > 0);
  assert.equal(info.ply, `${given.project}/output/scene.ply`);
  assert.equal(info.settings.solver, 'colmap');

  const listing = await tool(client, 'quillane_list_projects', { folder: given.parent });
  assert.deepEqual(listing.projects.map((p) => p.project), [given.project]);

  assert.equal((await tool(client, 'quillane_capture_advice', {})).advice.length, 5);
  const aerial = await tool(client, 'quillane_capture_advice', { aerial: true });
  assert.equal(aerial.advice.length, 7);
  assert.equal(aerial.advice[0], 'Keep 60–80% overlap between neighbouring views.');

  const unknown = await call(client, 'quillane_nothing', {});
  assert.ok(unknown.isError);
  assert.equal(unknown.text, 'Unknown tool: quillane_nothing');
}

async function jobs(client) {
  // An import job, with a second build refused while it runs.
  const started = await tool(client, 'quillane_import',
                             { reconstruction: given.dataset, out: given.out, iterations: 50 });
  assert.match(started.job, /^job-[0-9a-f]{8}$/);
  assert.equal(started.state, 'running');
  const early = await tool(client, 'quillane_job_result', { job: started.job });
  if (early.state === 'running') assert.ok(!('ply' in early) && !('detail' in early));
  const busy = await call(client, 'quillane_run', { media: given.clip, out: given.out });
  assert.ok(busy.isError);
  assert.equal(busy.text, `A import job is already running (${started.job}). Quillane builds one ` +
               'project at a time; poll it with quillane_job_status and start this one when it finishes.');
  const refusedBatch = await call(client, 'quillane_batch', { batch: given.batchOut });
  assert.ok(refusedBatch.isError);
  assert.match(refusedBatch.text, /^A import job is already running \(job-[0-9a-f]{8}\); poll it/);

  const imported = await waitForJob(client, started.job);
  assert.equal(imported.state, 'finished', JSON.stringify(imported));
  const importResult = await tool(client, 'quillane_job_result', { job: started.job });
  assert.equal(importResult.project, started.project);
  assert.ok(importResult.splats > 0);
  assert.equal(importResult.detail, `${importResult.splats} splats`);
  assert.equal(importResult.ply, `${started.project}/output/scene.ply`);
  assert.ok(fs.existsSync(importResult.ply));

  // A run job from a clip: frames, camera solve, training.
  const run = await tool(client, 'quillane_run',
                         { media: given.clip, out: given.out, iterations: 50, max_dimension: 320 });
  const ran = await waitForJob(client, run.job);
  assert.equal(ran.state, 'finished', JSON.stringify(ran));
  const runResult = await tool(client, 'quillane_job_result', { job: run.job });
  assert.ok(runResult.frames > 0);
  assert.ok(runResult.registered_images > 0);
  assert.ok(fs.existsSync(runResult.ply));

  // A batch composed from a folder of captures, then run.
  const composed = await tool(client, 'quillane_create_batch',
                              { folder: given.captures, destination: given.batchOut, iterations: 50 });
  assert.equal(composed.projects, 1);
  const batch = await tool(client, 'quillane_batch', { batch: composed.batch });
  assert.equal(batch.project, given.batchOut);
  const batched = await waitForJob(client, batch.job);
  assert.equal(batched.state, 'finished', JSON.stringify(batched));
  assert.equal(batched.detail, 'done');
  const batchResult = await tool(client, 'quillane_job_result', { job: batch.job });
  assert.deepEqual([batchResult.failed, batchResult.finished, batchResult.projects], [0, 1, 1]);
}

(async () => {
  const transport = new StdioClientTransport({
    command: cli,
    args: ['mcp'],
    env: { ...process.env, XDG_CONFIG_HOME: configDir },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'quillane-test', version: '1.0.0' });
  try {
    await client.connect(transport);
    if (mode === 'core') await core(client);
    else if (mode === 'jobs') await jobs(client);
    else throw new Error(`unknown mode ${mode}`);
    console.log('all checks passed');
  } catch (error) {
    console.log(`check failed: ${error.stack || error}`);
    process.exitCode = 1;
  } finally {
    await client.close();
  }
})();
