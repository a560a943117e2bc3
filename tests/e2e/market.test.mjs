// The plugin market and publication in the browser, against a scripted market service over HTTPS (the
// product's web service cannot be reached from here): the market's plugins filtered and searched, an install
// and an update each asked first, and a plugin submitted for review and followed until it is approved.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test, openPage, startHostdeck, PASSWORD } from './lib/index.mjs';
import { question } from './lib/dialogs.mjs';
import { ScriptedMarket } from './lib/market.mjs';

// A package of the market: one top folder holding plugin.json and index.html.
function makePackage(marketID, version, page) {
  const script = `import io, json, sys, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(sys.argv[1] + "/plugin.json", json.dumps({"market_id": sys.argv[1], "version": sys.argv[2], "id": "x", "name": sys.argv[1].title(), "description": "from the market"}))
    z.writestr(sys.argv[1] + "/index.html", sys.argv[3])
sys.stdout.buffer.write(b.getvalue())`;
  return execFileSync('python3', ['-c', script, marketID, version, page]);
}

const entry = (id, version, download) => ({ market_id: id, name: id[0].toUpperCase() + id.slice(1), description: `${id} plugin`, version, download });

async function marketInstance(t) {
  const market = await ScriptedMarket.start();
  t.after(() => market.stop());
  const hd = await startHostdeck({ password: PASSWORD, env: { HOSTDECK_SERVICE_URL: market.url, HOSTDECK_SERVICE_CA: market.caFile } });
  t.after(() => hd.stop());
  return { market, hd };
}


const shownIDs = (page) => page.$$eval('[data-testid=market-entry]', (es) => es.map((e) => e.dataset.marketId));

test('the market filters and searches its plugins, and installs and updates one after asking', async (t) => {
  const { market, hd } = await marketInstance(t);
  market.index = [entry('clock', '1.0.0', 'pkgs/clock-1.0.0.zip'), entry('notes', '2.0.0', 'pkgs/notes-2.0.0.zip')];
  market.files.set('/market/pkgs/clock-1.0.0.zip', makePackage('clock', '1.0.0', '<p>clock one</p>'));
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/plugins?view=market');
  await page.waitForSelector('[data-testid=plugin-market][data-loaded="1"]');
  assert.deepEqual(await shownIDs(page), ['clock', 'notes']);
  await page.fill('[data-testid=market-search]', 'clo');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=market-entry]').length === 1);
  assert.deepEqual(await shownIDs(page), ['clock']);

  await page.click('[data-testid=market-entry][data-market-id=clock] [data-testid=market-install]');
  const ask = question(page, '安装插件');
  assert.match(await ask.text(), /Clock.*1\.0\.0/);
  await ask.answer('安装');
  await page.waitForSelector('[data-testid=market-entry][data-market-id=clock][data-installed="1"]');
  const installed = (await hd.api.get('/api/plugins')).plugins.find((p) => p.market_id === 'clock');
  assert.equal(installed.version, '1.0.0');
  assert.equal((await hd.api.get(`/api/plugins/${installed.id}`)).code, '<p>clock one</p>');

  await page.fill('[data-testid=market-search]', '');
  await page.click('[data-testid=market-filter-installed]');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=market-entry]').length === 1);
  assert.deepEqual(await shownIDs(page), ['clock']);

  // A newer version: offered as an update, which says local changes go.
  market.index = [entry('clock', '1.1.0', 'pkgs/clock-1.1.0.zip'), entry('notes', '2.0.0', 'pkgs/notes-2.0.0.zip')];
  market.files.set('/market/pkgs/clock-1.1.0.zip', makePackage('clock', '1.1.0', '<p>clock two</p>'));
  await page.click('[data-testid=market-reload]');
  await page.click('[data-testid=market-filter-updatable]');
  await page.waitForSelector('[data-testid=market-entry][data-market-id=clock][data-updatable="1"]');
  assert.deepEqual(await shownIDs(page), ['clock']);
  await page.click('[data-testid=market-entry][data-market-id=clock] [data-testid=market-install]');
  const update = question(page, '更新插件');
  assert.match(await update.text(), /1\.0\.0.*1\.1\.0/);
  assert.match(await update.text(), /本地文件/);
  await update.answer('更新');
  // Once updated it is no longer among the updatable ones.
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=market-entry]').length === 0);
  const updated = await hd.api.get(`/api/plugins/${installed.id}`);
  assert.equal(updated.version, '1.1.0');
  assert.equal(updated.code, '<p>clock two</p>');
});

test('a plugin is submitted for review and followed until approved', async (t) => {
  const { market, hd } = await marketInstance(t);
  const plugin = await hd.api.post('/api/plugins', { name: 'Uptime', description: 'shows uptime', code: '<p>uptime</p>' });
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto(`/plugins?plugin=${plugin.id}`);
  await page.waitForSelector('[data-testid=plugins-page][data-ready="1"]');
  await page.click(`[data-testid=plugin-item][data-name="Uptime"] [data-testid=plugin-publish-open]`);
  await page.waitForSelector('[data-testid=plugin-publish][data-status=draft]');
  assert.match(await page.textContent('[data-testid=plugin-publish-state]'), /未提交/);

  market.submit = { status: 201, body: { submission_id: 's-1', market_id: 'uptime', version: '1.0.0', status: 'pending' } };
  await page.fill('[data-testid=plugin-publish-market-id]', 'uptime');
  await page.fill('[data-testid=plugin-publish-version]', '1.0.0');
  await page.click('[data-testid=plugin-publish-confirm]');
  await page.click('[data-testid=plugin-publish-submit]');
  await page.waitForSelector('[data-testid=plugin-publish][data-status=pending]');
  assert.match(await page.textContent('[data-testid=plugin-publish-state]'), /等待官方审核/);
  const upload = market.requests.find((r) => r.path === '/main/submit.php');
  assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
  assert.ok(upload.body.includes('filename="uptime.zip"'));

  market.review = { status: 200, body: { submission_id: 's-1', market_id: 'uptime', version: '1.0.0', status: 'approved' } };
  await page.click('[data-testid=plugin-publish-query]');
  await page.waitForSelector('[data-testid=plugin-publish][data-status=approved]');
  assert.match(await page.textContent('[data-testid=plugin-publish-state]'), /审核通过/);
  const status = market.requests.find((r) => r.path === '/main/status.php');
  assert.equal(JSON.parse(status.body).submission_id, 's-1');
});
