// Drives kovrix-lsp through its lifecycle with vscode-jsonrpc, an LSP client library written
// elsewhere, so that framing and lifecycle answers are checked against an independent reader
// and writer. Usage: node lifecycle.js <kovrix-lsp binary>. Exit 77 means skipped.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let rpc;
try {
  rpc = require('vscode-jsonrpc/node');
} catch (e) {
  console.log('skipped: vscode-jsonrpc is not installed (run npm ci in tests/lsp/client)');
  process.exit(77);
}

async function main() {
  const binary = process.argv[2];
  const workspace = fs.mkdtempSync(path.join(os.tmpdir(), 'kovrix-lsp-jsonrpc-'));
  fs.writeFileSync(path.join(workspace, 'a.py'), 'def f(x):\n    return x + 1\n');
  const server = spawn(binary, [workspace], { stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  const connection = rpc.createMessageConnection(
    new rpc.StreamMessageReader(server.stdout),
    new rpc.StreamMessageWriter(server.stdin));
  const notes = [];
  const initialisedNotes = new Promise((resolve) => {
    connection.onNotification((method, params) => {
      notes.push({ method, params });
      if (notes.length === 2) resolve();
    });
  });
  connection.listen();

  const init = await connection.sendRequest('initialize',
    { processId: process.pid, rootUri: null, capabilities: {} });
  assert.equal(init.serverInfo.name, 'kovrix-lsp');
  assert.deepEqual(Object.keys(init.capabilities).sort(), [
    'codeActionProvider', 'codeLensProvider', 'diagnosticProvider', 'executeCommandProvider',
    'textDocumentSync']);
  assert.equal(init.capabilities.textDocumentSync, 2);

  await connection.sendNotification('initialized', {});
  await initialisedNotes;
  assert.deepEqual(notes, [
    { method: 'window/logMessage', params: { message: 'kovrix-lsp initialised', type: 3 } },
    { method: 'kovrix/analysisState', params: { state: 'idle' } },
  ]);

  await assert.rejects(connection.sendRequest('kovrix/noSuchRequest', {}),
    (e) => e.code === -32601);
  assert.equal(await connection.sendRequest('shutdown'), null);
  await assert.rejects(connection.sendRequest('shutdown'), (e) => e.code === -32600);
  await connection.sendNotification('exit');
  const code = await exited;
  connection.dispose();
  fs.rmSync(workspace, { recursive: true, force: true });
  assert.equal(code, 0);
  console.log('1 passed, 0 failed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
