// Holds idle keep-alive connections open: each connection sends one request, reads the
// answer and then stays open without a further byte, as a phone that went quiet does.
//
//   node bench/tools/idle.mjs 1000 [path]
// prints "ready N" once N connections have been answered, then holds them until it is
// sent SIGTERM; a connection the server drops meanwhile is reported on stderr.
import net from 'node:net';
import { host, port } from './http.mjs';

const count = Number(process.argv[2] || 1000);
const path = process.argv[3] || '/static/app.css';
const sockets = [];
let dropped = 0;
let holding = false;

function open() {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port });
    let answered = false;
    sock.setKeepAlive(true);
    sock.on('connect', () => sock.write(`GET ${path} HTTP/1.1\r\nHost: bench\r\n\r\n`));
    sock.on('data', () => {
      if (!answered) {
        answered = true;
        resolve(sock);
      }
    });
    sock.on('error', (e) => {
      if (!answered) reject(e);
    });
    sock.on('close', () => {
      if (answered && holding) {
        dropped++;
        console.error(`idle: a connection was closed by the server (${dropped} so far)`);
      }
    });
    sockets.push(sock);
  });
}

async function main() {
  const batch = 100;
  for (let i = 0; i < count; i += batch) {
    await Promise.all(Array.from({ length: Math.min(batch, count - i) }, open));
  }
  holding = true;
  console.log(`ready ${count}`);
  const stop = () => {
    holding = false;
    for (const s of sockets) s.destroy();
    process.exit(dropped === 0 ? 0 : 1);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // Held until signalled; the timer keeps the event loop alive.
  setInterval(() => {}, 1 << 30);
}

main().catch((e) => {
  console.error(`idle: ${e.message}`);
  process.exit(1);
});
