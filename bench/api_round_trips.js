// WebSocket round trips per second through the API server beside a Node `ws` echo server, both
// driven by this one client in the same run: a small message and one the size of the GET
// "/routes" reply, JSON and protobuf, 1 and 50 connections. Prints each rate and ours / echo
// (higher is better). Then fairness: one client's 99th-percentile round trip alone and while
// another connection (a process of its own) floods the same server with requests, and the ratio
// (lower is better; goal 5 or less). Usage, from the project root after a build:
//   NODE_PATH=/usr/share/nodejs node bench/api_round_trips.js build/vexo/api/api_test_server [round trips]
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');
const freePort = require('../vexo/api/test/clients/free_port.js');

const SOURCE_DIR = path.resolve(__dirname, '..');

// The echo server runs in a process of its own, like the API server, so that neither shares
// the client's event loop. It greets each connection as the API server does.
function runEchoServer() {
  const server = new WebSocket.Server({
    host: '127.0.0.1', port: 0, handleProtocols: (protocols) => protocols.values().next().value,
  });
  server.on('connection', (ws) => {
    ws.send('hello');
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
  server.on('listening', () => console.log(server.address().port));
  process.on('SIGTERM', () => server.close(() => process.exit(0)));
}

async function startChild(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error(`${program} ended before it listened`)));
  });
  return { child, url: `ws://127.0.0.1:${Number(line.split(' ')[0])}` };
}

function protocEncode(text) {
  return execFileSync('protoc', ['--encode=vexo.protocol.Message', `-I${SOURCE_DIR}`, '-I/usr/include',
    'vexo/protocol/message.proto', 'vexo/protocol/util.proto'], { input: text, cwd: SOURCE_DIR });
}

// SET "/test/echo" carrying one string of `size` characters, in the protocol's form.
function echoRequest(protocol, size) {
  const value = 'x'.repeat(size);
  if (protocol === 'json') {
    return JSON.stringify({ verb: 'SET', path: '/test/echo', msgId: 'b', payload: { values: [value] } });
  }
  return protocEncode(`msg_id: "b" verb: SET path: "/test/echo" payload {
    [type.googleapis.com/vexo.protocol.util.StringList] { values: "${value}" } }`);
}

// Resolves with the socket once its greeting has arrived.
function connect(url, protocol) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, [protocol]);
    ws.once('error', reject);
    ws.once('message', () => resolve(ws));
  });
}

function oneReply(ws, message) {
  return new Promise((resolve) => {
    ws.once('message', (data) => resolve(data));
    ws.send(message);
  });
}

// Round trips per second: `total` round trips spread over `connections`, each connection with
// one message in flight.
async function rate(url, protocol, message, connections, total) {
  const sockets = await Promise.all(Array.from({ length: connections }, () => connect(url, protocol)));
  const each = Math.ceil(total / connections);
  const start = process.hrtime.bigint();
  await Promise.all(sockets.map((ws) => new Promise((resolve) => {
    let left = each;
    ws.on('message', () => (--left === 0 ? resolve() : ws.send(message)));
    ws.send(message);
  })));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await Promise.all(sockets.map((ws) => new Promise((resolve) => {
    ws.once('close', resolve);
    ws.close();
  })));
  return (each * connections) / seconds;
}

// The 99th-percentile round trip in milliseconds of one client with one message in flight.
async function p99(url, protocol, message, count) {
  const ws = await connect(url, protocol);
  for (let i = 0; i < 200; ++i) await oneReply(ws, message);
  const times = [];
  for (let i = 0; i < count; ++i) {
    const start = process.hrtime.bigint();
    await oneReply(ws, message);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  ws.close();
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length * 0.99)];
}

// A client in a process of its own that keeps `inFlight` requests in flight without end.
function runFlooder(url, protocol, inFlight) {
  const message = echoRequest(protocol, 4);
  connect(url, protocol).then((ws) => {
    ws.on('message', () => ws.send(message));
    for (let i = 0; i < inFlight; ++i) ws.send(message);
    console.log('flooding');
  });
}

async function fairness(url, protocol, count) {
  const message = echoRequest(protocol, 4);
  const alone = await p99(url, protocol, message, count);
  const flooder = await startChild(process.execPath, [__filename, '--flood', url, protocol, '1000']);
  try {
    const flooded = await p99(url, protocol, message, count);
    return { alone, flooded };
  } finally {
    flooder.child.kill('SIGTERM');
  }
}

async function main() {
  const program = process.argv[2];
  const total = Number(process.argv[3] || 20000);
  const wsPort = await freePort();
  const httpPort = await freePort();
  const ours = await startChild(program, [wsPort, wsPort, httpPort, httpPort]);
  const echo = await startChild(process.execPath, [__filename, '--echo-server']);
  try {
    console.log(`${total} round trips a case; rates in round trips per second`);
    console.log('case                                 echo      ours  ours/echo');
    for (const protocol of ['json', 'protobuf']) {
      const probe = await connect(ours.url, protocol);
      const routesGet = protocol === 'json' ? JSON.stringify({ verb: 'GET', path: '/routes', msgId: 'r' })
        : protocEncode('msg_id: "r" verb: GET path: "/routes"');
      const routesSize = (await oneReply(probe, routesGet)).length;
      for (const [size, label] of [[4, 'small'], [routesSize, `/routes ${routesSize} B`]]) {
        const message = echoRequest(protocol, size);
        // A refusal would be quick and small: make sure the route echoes.
        const reply = await oneReply(probe, message);
        if (reply.length < message.length) throw new Error(`${protocol}: /test/echo answered ${reply}`);
        for (const connections of [1, 50]) {
          const echoRate = await rate(echo.url, protocol, message, connections, total);
          const oursRate = await rate(ours.url, protocol, message, connections, total);
          const name = `${protocol} ${label}, ${connections} conn`;
          console.log(`${name.padEnd(32)} ${echoRate.toFixed(0).padStart(8)} ${oursRate.toFixed(0).padStart(9)}` +
            `  ${(oursRate / echoRate).toFixed(2).padStart(9)}`);
        }
      }
      probe.close();
    }
    const samples = Math.max(1000, Math.floor(total / 4));
    console.log(`fairness: p99 round trip in ms of one client, ${samples} round trips, alone and while another`);
    console.log('connection floods with 1000 requests in flight');
    console.log('case                                alone   flooded  flooded/alone');
    for (const protocol of ['json', 'protobuf']) {
      for (const [label, url] of [['echo', echo.url], ['ours', ours.url]]) {
        const { alone, flooded } = await fairness(url, protocol, samples);
        console.log(`${`${label} ${protocol} small`.padEnd(32)} ${alone.toFixed(2).padStart(8)} ${flooded.toFixed(2)
          .padStart(9)}  ${(flooded / alone).toFixed(1).padStart(13)}`);
      }
    }
  } finally {
    ours.child.kill('SIGTERM');
    echo.child.kill('SIGTERM');
  }
  const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].some((p) => fs.existsSync(p));
  console.log(`HTTP file throughput beside nginx: skipped (${nginx ? 'not measured here yet' : 'nginx is not installed'})`);
}

if (process.argv[2] === '--echo-server') runEchoServer();
else if (process.argv[2] === '--flood') runFlooder(process.argv[3], process.argv[4], Number(process.argv[5]));
else main().catch((error) => {
  console.error(error);
  process.exit(1);
});
