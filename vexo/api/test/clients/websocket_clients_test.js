// The API server driven by Debian's node-ws client: origin check, subprotocol choice, greeting,
// GET "/routes", SUBSCRIBE and a broadcast. Usage: node websocket_clients_test.js <api_test_server>
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const WebSocket = require('ws');
const freePort = require('./free_port.js');

async function startServer(program) {
  const ws = await freePort();
  const http = await freePort();
  const child = spawn(program, [ws, ws, http, http], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('api_test_server ended before it listened')));
  });
  const [wsPort] = line.split(' ').map(Number);
  return { child, url: `ws://127.0.0.1:${wsPort}` };
}

// Resolves with the open socket and its first message, or with the refusal's status.
function connect(url, protocols, options = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, protocols, options);
    ws.once('unexpected-response', (request, response) => resolve({ status: response.statusCode }));
    ws.once('error', (error) => resolve({ error }));
    ws.once('message', (data, isBinary) => resolve({ ws, greeting: data, isBinary }));
  });
}

function next(ws) {
  return new Promise((resolve) => ws.once('message', (data) => resolve(JSON.parse(data.toString()))));
}

async function main() {
  const server = await startServer(process.argv[2]);
  try {
    for (const [origin, admitted] of [[undefined, true], ['file:///x.html', true], ['http://localhost', false]]) {
      const result = await connect(server.url, ['json'], origin ? { origin } : {});
      assert.equal(Boolean(result.ws), admitted, `origin ${origin}`);
      if (result.ws) result.ws.close();
      else assert.equal(result.status, 403);
    }

    for (const [offered, chosen] of [[['protobuf', 'json'], 'protobuf'], [['chat', 'json'], 'json']]) {
      const result = await connect(server.url, offered);
      assert.equal(result.ws.protocol, chosen);
      assert.equal(result.isBinary, chosen === 'protobuf');
      result.ws.close();
    }
    const refused = await connect(server.url, ['chat']);
    assert.equal(refused.ws, undefined);

    const { ws, greeting } = await connect(server.url, ['json']);
    const hello = JSON.parse(greeting.toString());
    assert.deepEqual([hello.verb, hello.path, hello.origin, hello.msgId], ['OPTIONS', '/', 'updater', '']);

    let reply = next(ws);
    ws.send(JSON.stringify({ verb: 'GET', path: '/routes', msgId: 'n1' }));
    reply = await reply;
    assert.equal(reply.msgId, 'n1');
    assert.equal(reply.result.code, 'SUCCESS');
    assert.ok(reply.payload.route.some((r) => r.path === '/test/broadcast'));

    ws.send(JSON.stringify({ verb: 'SUBSCRIBE', path: '/test/news' }));
    const received = [];
    const both = new Promise((resolve) => ws.on('message', (data) => {
      received.push(JSON.parse(data.toString()));
      if (received.length === 2) resolve();
    }));
    ws.send(JSON.stringify({ verb: 'SET', path: '/test/broadcast', msgId: 'b', payload: { values: ['from node'] } }));
    await both;
    const news = received.find((m) => m.verb === 'BROADCAST');
    assert.equal(news.path, '/test/news');
    assert.deepEqual(news.payload.values, ['from node']);
    assert.equal(received.find((m) => m.msgId === 'b').result.code, 'SUCCESS');
    ws.close();
  } finally {
    server.child.kill('SIGTERM');
  }
  const status = await new Promise((resolve) => server.child.once('exit', (code) => resolve(code)));
  assert.equal(status, 0);
  console.log('node-ws client tests passed');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
