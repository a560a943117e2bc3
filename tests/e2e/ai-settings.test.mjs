// The AI settings dialog against the real binary, with the scripted chat-completions provider standing in
// for a real one: providers and their models created, tested, edited (the stored key kept when the field
// is left empty) and deleted, and the global AI settings saved, read back and refused out of range.
import assert from 'node:assert/strict';
import { test, openPage, sharedHostdeck, ScriptedProvider, eventually } from './lib/index.mjs';

const dialog = '[data-testid=ai-settings-dialog]';
const REQUIRED = '名称、Base URL 和至少一个模型必填';

async function startProvider(t) {
  const provider = await ScriptedProvider.start();
  t.after(() => provider.stop());
  return provider;
}

// Providers made by a test are removed after it, so tests sharing the instance see only their own.
async function cleanupProviders(t, hd, names) {
  t.after(async () => {
    const { providers } = await hd.api.get('/api/ai/providers');
    for (const p of providers ?? []) if (names.includes(p.name)) await hd.api.delete(`/api/ai/providers/${p.id}`);
  });
}

async function providerNamed(hd, name) {
  const { providers } = await hd.api.get('/api/ai/providers');
  return (providers ?? []).find((p) => p.name === name);
}

async function openDialog(t, hd) {
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.click('[data-testid=open-ai-settings]');
  await page.waitForSelector(`${dialog} .ai-settings[data-loading="0"]`);
  return page;
}

const card = (name) => `${dialog} [data-testid=ai-provider][data-name="${name}"]`;
const modelItem = (provider, model) => `${card(provider)} [data-testid=ai-model][data-name="${model}"]`;

async function fillModelRow(page, index, { name, temperature = '', topP = '' }) {
  const row = page.locator(`${dialog} [data-testid=ai-model-row]`).nth(index);
  await row.locator('[data-testid=ai-model-name]').fill(name);
  await row.locator('[data-testid=ai-model-temperature]').fill(temperature);
  await row.locator('[data-testid=ai-model-top-p]').fill(topP);
}

test('a provider with two models is added through the dialog; without a model it is refused', async (t) => {
  const hd = await sharedHostdeck();
  const provider = await startProvider(t);
  await cleanupProviders(t, hd, ['e2e-create']);
  const page = await openDialog(t, hd);

  await page.click('[data-testid=ai-provider-add]');
  await page.fill('[data-testid=ai-provider-name]', 'e2e-create');
  await page.fill('[data-testid=ai-provider-base-url]', provider.baseUrl);
  await page.fill('[data-testid=ai-provider-key]', 'sk-create');
  assert.equal(await page.getAttribute('[data-testid=ai-provider-key]', 'placeholder'), '可选');
  // A model can only be tested once it is saved: the form offers no test.
  assert.equal(await page.locator(`${dialog} [data-testid=ai-model-test]`).count(), 0);

  // The one model row is left empty: refused, and nothing reaches the server.
  await page.click('[data-testid=ai-provider-save]');
  assert.equal((await page.textContent('[data-testid=ai-provider-error]')).trim(), REQUIRED);
  assert.equal(await providerNamed(hd, 'e2e-create'), undefined);

  await fillModelRow(page, 0, { name: 'e2e-model-a', temperature: '0.3' });
  await page.click('[data-testid=ai-model-add]');
  await fillModelRow(page, 1, { name: 'e2e-model-b', topP: '0.9' });
  await page.click('[data-testid=ai-provider-save]');

  await page.waitForSelector(modelItem('e2e-create', 'e2e-model-b'));
  assert.equal(await page.locator('[data-testid=ai-provider-form]').count(), 0, 'back to the list');
  const listed = await page.$$eval(`${card('e2e-create')} [data-testid=ai-model]`, (els) =>
    els.map((e) => [e.dataset.name, e.querySelector('[data-testid=ai-model-sampling]').textContent.trim()]),
  );
  assert.deepEqual(listed, [
    ['e2e-model-a', '温度 0.3 · top_p 默认'],
    ['e2e-model-b', '温度 默认 · top_p 0.9'],
  ]);

  const saved = await providerNamed(hd, 'e2e-create');
  assert.equal(saved.base_url, provider.baseUrl);
  assert.equal(saved.api_key, '', 'the key is never sent back');
  assert.deepEqual(
    saved.models.map((m) => [m.name, m.temperature, m.top_p]),
    [
      ['e2e-model-a', 0.3, null],
      ['e2e-model-b', null, 0.9],
    ],
  );
});

test('testing a model shows progress, then success, or the provider\'s own error text', async (t) => {
  const hd = await sharedHostdeck();
  const provider = await startProvider(t);
  await cleanupProviders(t, hd, ['e2e-test']);
  await hd.api.post('/api/ai/providers', {
    name: 'e2e-test',
    base_url: provider.baseUrl,
    api_key: 'sk-test',
    models: [{ name: 'e2e-ping', temperature: null, top_p: null }],
  });
  const page = await openDialog(t, hd);
  const item = modelItem('e2e-test', 'e2e-ping');
  const button = `${item} [data-testid=ai-model-test]`;

  // An answer that takes a moment: the button shows the test running.
  provider.queue({ content: 'pong', gapMs: 1500 });
  await page.click(button);
  await page.waitForSelector(`${button}[data-busy="1"]`);
  assert.equal((await page.textContent(button)).trim(), '测试中');
  await page.waitForSelector(`${item} [data-testid=ai-model-test-result][data-ok="1"]`, { timeout: 20000 });
  assert.match(await page.textContent(`${item} [data-testid=ai-model-test-result]`), /连接正常/);
  const sent = provider.requests.at(-1);
  assert.equal(sent.model, 'e2e-ping');
  assert.equal(sent.messages.at(-1).content, 'ping');

  // The provider refuses: its message is shown, and the earlier success is gone.
  provider.queue({ status: 401, error: 'bad key' });
  await page.click(button);
  const failed = `${item} [data-testid=ai-model-test-result][data-ok="0"]`;
  await page.waitForSelector(failed, { timeout: 20000 });
  assert.match(await page.textContent(failed), /401.*bad key/);
  assert.equal(await page.locator(`${item} [data-testid=ai-model-test-result][data-ok="1"]`).count(), 0);
});

test('editing with the key field left empty keeps the stored key, and a new key replaces it', async (t) => {
  const hd = await sharedHostdeck();
  const provider = await startProvider(t);
  await cleanupProviders(t, hd, ['e2e-edit', 'e2e-edit-2']);
  const before = await hd.api.get('/api/ai/settings');
  t.after(() => hd.api.put('/api/ai/settings', before));
  const created = await hd.api.post('/api/ai/providers', {
    name: 'e2e-edit',
    base_url: provider.baseUrl,
    api_key: 'sk-kept-1',
    models: [
      { name: 'e2e-first', temperature: null, top_p: null },
      { name: 'e2e-second', temperature: 0.5, top_p: null },
    ],
  });
  const oldSecond = created.models[1].id;
  // The chosen default is the second model, whose id the edit replaces.
  await hd.api.put('/api/ai/settings', { ...before, default_model_id: String(oldSecond) });
  const page = await openDialog(t, hd);

  await page.click(`${card('e2e-edit')} [data-testid=ai-provider-edit]`);
  assert.equal(await page.inputValue('[data-testid=ai-provider-key]'), '', 'the stored key is not shown');
  assert.equal(await page.getAttribute('[data-testid=ai-provider-key]', 'placeholder'), '留空则保持不变');
  assert.equal(await page.inputValue('[data-testid=ai-provider-name]'), 'e2e-edit');
  const temps = page.locator(`${dialog} [data-testid=ai-model-temperature]`);
  assert.equal(await temps.nth(1).inputValue(), '0.5');
  await page.fill('[data-testid=ai-provider-name]', 'e2e-edit-2');
  await temps.nth(1).fill('');
  await page.click('[data-testid=ai-provider-save]');

  // The list is read again: the saved models have new ids, and the test uses them.
  await page.waitForSelector(modelItem('e2e-edit-2', 'e2e-second'));
  const newSecond = Number(await page.getAttribute(modelItem('e2e-edit-2', 'e2e-second'), 'data-id'));
  assert.notEqual(newSecond, oldSecond);
  const saved = await providerNamed(hd, 'e2e-edit-2');
  assert.deepEqual(saved.models.map((m) => m.temperature), [null, null]);
  // The default model followed its model to the new id.
  assert.equal((await hd.api.get('/api/ai/settings')).default_model_id, String(newSecond));

  const testAndHeader = async () => {
    const seen = provider.requestHeaders.length;
    const item = modelItem('e2e-edit-2', 'e2e-second');
    await page.click(`${item} [data-testid=ai-model-test]`);
    await page.waitForSelector(`${item} [data-testid=ai-model-test-result][data-ok="1"]`, { timeout: 20000 });
    assert.equal(provider.requestHeaders.length, seen + 1);
    return provider.requestHeaders.at(-1).authorization;
  };
  assert.equal(await testAndHeader(), 'Bearer sk-kept-1');

  await page.click(`${card('e2e-edit-2')} [data-testid=ai-provider-edit]`);
  await page.fill('[data-testid=ai-provider-key]', 'sk-new-2');
  await page.click('[data-testid=ai-provider-save]');
  await page.waitForSelector(`${dialog} [data-testid=ai-provider-list]`);
  await page.waitForFunction(
    (old) => {
      const el = document.querySelector('[data-testid=ai-provider][data-name="e2e-edit-2"] [data-testid=ai-model][data-name="e2e-second"]');
      return el && Number(el.dataset.id) !== old;
    },
    newSecond,
  );
  assert.equal(await testAndHeader(), 'Bearer sk-new-2');
});

test('deleting a provider asks first, then removes it with its models', async (t) => {
  const hd = await sharedHostdeck();
  await cleanupProviders(t, hd, ['e2e-delete']);
  const created = await hd.api.post('/api/ai/providers', {
    name: 'e2e-delete',
    base_url: 'http://127.0.0.1:9/v1',
    api_key: '',
    models: [
      { name: 'e2e-gone-1', temperature: null, top_p: null },
      { name: 'e2e-gone-2', temperature: null, top_p: null },
    ],
  });
  const page = await openDialog(t, hd);
  const confirm = page.locator('.n-dialog').filter({ hasText: '删除供应商' });

  // Cancelled: nothing happens.
  await page.click(`${card('e2e-delete')} [data-testid=ai-provider-delete]`);
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /「e2e-delete」.*2 个模型/);
  await confirm.locator('.n-button', { hasText: '取消' }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.ok(await providerNamed(hd, 'e2e-delete'));

  await page.click(`${card('e2e-delete')} [data-testid=ai-provider-delete]`);
  await confirm.locator('.n-button', { hasText: '删除' }).click();
  await page.waitForSelector(card('e2e-delete'), { state: 'detached' });
  assert.equal(await providerNamed(hd, 'e2e-delete'), undefined);
  for (const m of created.models) {
    const r = await hd.api.request('POST', `/api/ai/models/${m.id}/test`);
    assert.equal(r.status, 404);
    assert.equal(r.body.error, 'model not found');
  }
});

test('the global settings are saved and read back; an out-of-range value is refused', async (t) => {
  const hd = await sharedHostdeck();
  await cleanupProviders(t, hd, ['e2e-global']);
  const before = await hd.api.get('/api/ai/settings');
  t.after(() => hd.api.put('/api/ai/settings', before));
  const created = await hd.api.post('/api/ai/providers', {
    name: 'e2e-global',
    base_url: 'http://127.0.0.1:9/v1',
    api_key: '',
    models: [
      { name: 'e2e-g-small', temperature: null, top_p: null },
      { name: 'e2e-g-large', temperature: null, top_p: null },
    ],
  });
  const large = String(created.models[1].id);
  let page = await openDialog(t, hd);
  await page.click('[data-testid=ai-settings-nav-global]');
  await page.waitForSelector('[data-testid=ai-global-form]');

  await page.click('[data-testid=ai-setting-default-model]');
  await page.locator('.n-base-select-option', { hasText: 'e2e-g-large' }).click();
  await page.click('[data-testid=ai-reasoning-high]');
  await page.fill('[data-testid=ai-setting-history_rounds]', '12');
  await page.fill('[data-testid=ai-setting-step_timeout]', '120');
  await page.fill('[data-testid=ai-setting-max_concurrent]', '3');
  await page.click('[data-testid=ai-settings-save]');
  await eventually(async () => (await hd.api.get('/api/ai/settings')).history_rounds === '12', 'the AI settings are saved');
  const stored = await hd.api.get('/api/ai/settings');
  assert.deepEqual(
    [stored.default_model_id, stored.default_reasoning, stored.history_rounds, stored.step_timeout, stored.max_concurrent],
    [large, 'high', '12', '120', '3'],
  );

  // A fresh page shows what was stored.
  page = await openDialog(t, hd);
  await page.click('[data-testid=ai-settings-nav-global]');
  await page.waitForSelector('[data-testid=ai-global-form]');
  assert.equal((await page.textContent('[data-testid=ai-setting-default-model]')).trim(), 'e2e-g-large');
  assert.ok(await page.isChecked('[data-testid=ai-reasoning-high] input'));
  assert.equal(await page.inputValue('[data-testid=ai-setting-history_rounds]'), '12');
  assert.equal(await page.inputValue('[data-testid=ai-setting-step_timeout]'), '120');
  assert.equal(await page.inputValue('[data-testid=ai-setting-max_concurrent]'), '3');

  // Out of range: refused with the bounds, and nothing stored.
  await page.fill('[data-testid=ai-setting-step_timeout]', '3601');
  await page.click('[data-testid=ai-settings-save]');
  assert.match(await page.textContent('[data-testid=ai-settings-error]'), /30-3600/);
  assert.equal((await hd.api.get('/api/ai/settings')).step_timeout, '120');

  // Emptied fields go back to the server's defaults.
  await page.fill('[data-testid=ai-setting-step_timeout]', '');
  await page.fill('[data-testid=ai-setting-max_concurrent]', '');
  await page.click('[data-testid=ai-settings-save]');
  await page.waitForSelector('[data-testid=ai-settings-error]', { state: 'detached' });
  await eventually(async () => (await hd.api.get('/api/ai/settings')).step_timeout === '600', 'the step time limit is back to its default');
  assert.equal((await hd.api.get('/api/ai/settings')).max_concurrent, '8');
});
