// A scripted plugin market for the browser tests, standing in for the product's web service, which cannot be
// reached from here: HTTPS with a certificate of its own (the instance under test is told to trust it through
// HOSTDECK_SERVICE_CA), on 203.0.113.7, a documentation address put on the loopback interface, since the
// program refuses a market on this machine's or a private network's addresses.
//
//   const market = await ScriptedMarket.start();          // null (with the reason in market.why) when impossible
//   market.index = [{ market_id, name, description, version, download }];
//   market.files.set('/market/pkgs/a.zip', bytes);
//   market.submit = { status: 201, body: {...} }; market.review = { status: 200, body: {...} };
//   ... market.url (the base for HOSTDECK_SERVICE_URL), market.caFile, market.requests.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

export const MARKET_ADDRESS = '203.0.113.7';

export class ScriptedMarket {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostdeck-market-'));
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    try {
      execFileSync('ip', ['addr', 'add', `${MARKET_ADDRESS}/32`, 'dev', 'lo'], { stdio: 'ignore' });
    } catch {
      // already there, or no right to add it: listening below tells
    }
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-days', '2', '-subj', '/CN=market', '-addext', `subjectAltName=IP:${MARKET_ADDRESS}`,
      '-keyout', key, '-out', cert], { stdio: 'ignore' });
    const market = new ScriptedMarket(dir, cert);
    market.server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },
      (req, res) => market.answer(req, res));
    await new Promise((resolve, reject) => {
      market.server.once('error', reject);
      market.server.listen(0, MARKET_ADDRESS, resolve);
    });
    market.url = `https://${MARKET_ADDRESS}:${market.server.address().port}`;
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
    await new Promise((resolve) => this.server.close(resolve));
    this.server.closeAllConnections?.();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
