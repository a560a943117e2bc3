// A scripted plugin market for the browser tests, standing in for the product's web service, which cannot be
// reached from here: HTTPS with a certificate of its own (the instance under test is told to trust it through
// HOSTDECK_SERVICE_CA), at 203.0.113.7, a documentation address that lives in a network namespace of the
// test run's own (tests/support/global_host.py), since the program refuses a market on this machine's or a
// private network's addresses. The server itself listens on the host's end of the namespace's veth pair and
// a forwarder in the namespace passes connections on; the namespace goes with `stop` or with this process.
//
//   const market = await ScriptedMarket.start();          // throws, saying why, when it cannot be had
//   market.index = [{ market_id, name, description, version, download }];
//   market.files.set('/market/pkgs/a.zip', bytes);
//   market.submit = { status: 201, body: {...} }; market.review = { status: 200, body: {...} };
//   ... market.url (the base for HOSTDECK_SERVICE_URL), market.caFile, market.requests.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const MARKET_ADDRESS = '203.0.113.7';
const HOST_SIDE = '10.235.0.1';
const globalHost = fileURLToPath(new URL('../../support/global_host.py', import.meta.url));
const runGlobalHost = (...args) =>
  execFileSync('python3', [globalHost, ...args.map(String)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 }).trim();

export class ScriptedMarket {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostdeck-market-'));
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-days', '2', '-subj', '/CN=market', '-addext', `subjectAltName=IP:${MARKET_ADDRESS}`,
      '-keyout', key, '-out', cert], { stdio: 'ignore' });
    const namespace = runGlobalHost('up', process.pid, MARKET_ADDRESS);
    const market = new ScriptedMarket(dir, cert);
    market.namespace = namespace;
    try {
      market.server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },
        (req, res) => market.answer(req, res));
      await new Promise((resolve, reject) => {
        market.server.once('error', reject);
        market.server.listen(0, HOST_SIDE, resolve);
      });
      const port = market.server.address().port;
      runGlobalHost('forward', namespace, MARKET_ADDRESS, port, port);
      market.url = `https://${MARKET_ADDRESS}:${port}`;
    } catch (e) {
      await market.stop();
      throw e;
    }
    return market;
  }

  constructor(dir, caFile) {
    this.dir = dir;
    this.caFile = caFile;
    this.index = [];
    this.files = new Map();
    this.submit = { status: 404, body: { error: 'not scripted' } };
    this.review = { status: 404, body: { error: 'not scripted' } };
    this.requests = [];
  }

  answer(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      this.requests.push({ method: req.method, path: req.url, headers: req.headers, body });
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && req.url === '/market/index.json') return json(200, { schema_version: 1, plugins: this.index });
      if (req.method === 'GET' && this.files.has(req.url)) {
        res.writeHead(200, { 'Content-Type': 'application/zip' });
        return res.end(this.files.get(req.url));
      }
      if (req.method === 'POST' && req.url === '/main/submit.php') return json(this.submit.status, this.submit.body);
      if (req.method === 'POST' && req.url === '/main/status.php') return json(this.review.status, this.review.body);
      json(404, { error: 'not found' });
    });
  }

  async stop() {
    if (this.server?.listening) {
      const closed = new Promise((resolve) => this.server.close(resolve));
      this.server.closeAllConnections?.();
      await closed;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    runGlobalHost('down', this.namespace);
  }
}
