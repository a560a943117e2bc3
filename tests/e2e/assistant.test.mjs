// The assistant panel against the real binary, the rig's sshd and a scripted chat-completions provider: a
// chat answer streamed and revealed as it arrives and saved with its conversation; the agent asking a
// question and a risky command waiting for approval, the command then run on the real server; a run
// re-attached after a reload, and one the server no longer knows; stopping a run; "AI 分析" from the
// terminal; and the panel with no model configured.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  test,
  openPage,
  sharedHostdeck,
  startHostdeck,
  needRig,
  waitForTerminalText,
  ScriptedProvider,
  PASSWORD,
} from './lib/index.mjs';

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

// A provider of its own for one test, as the only one configured, and a clean slate of conversations.
async function withProvider(t, hd) {
  const provider = await ScriptedProvider.start();
  t.after(() => provider.stop());
  for (const p of (await hd.api.get('/api/ai/providers')).providers ?? []) await hd.api.delete(`/api/ai/providers/${p.id}`);
  for (const s of (await hd.api.get('/api/ai/sessions')).sessions ?? []) await hd.api.delete(`/api/ai/sessions/${s.id}`);
  await hd.api.post('/api/ai/providers', {
    name: 'scripted',
    base_url: provider.baseUrl,
    api_key: '',
    models: [{ name: 'scripted-model', temperature: null, top_p: null }],
  });
  return provider;
}

// The workspace with a tab of the named server and the assistant open in the given mode.
async function openAssistant(t, hd, serverName, mode, options = {}) {
  const { page } = await openPage(t, { hostdeck: hd, ...options });
  await page.addInitScript((m) => {
    localStorage.setItem('assistant_open', '1');
    localStorage.setItem('ai_mode', m);
  }, mode);
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  if (serverName) {
    await page.click(`[data-testid=server-item][data-name="${serverName}"]`);
    await page.waitForSelector('[data-testid=terminal][data-status=connected]', { timeout: 30000 });
  }
  await page.waitForSelector('[data-testid=assistant]');
  return page;
}

async function ask(page, text) {
  await page.fill('[data-testid=ai-prompt]', text);
  await page.click('[data-testid=ai-send]');
}

const lastAnswer = '[data-testid=ai-answer] >> nth=-1';

test('a chat answer streams in, is revealed as it arrives, and is saved with its conversation', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'ai-box');
  const provider = await withProvider(t, hd);
  const answer = '先看磁盘占用：\n```bash\ndf -h\n```\n' + '根分区还有足够空间，日志目录不大。'.repeat(3);
  let release;
  provider.queue({
    reasoning: '用户想知道磁盘情况',
    content: answer,
    pieces: 20,
    gapMs: 20,
    hold: new Promise((r) => (release = r)),
  });

  const page = await openAssistant(t, hd, 'ai-box', 'chat');
  await ask(page, '这台机器的磁盘够用吗？请一并检查日志目录');
  // Before the provider's last piece is sent, the visible text is already on the page.
  await page.waitForFunction(
    (sel) => (document.querySelector(sel)?.textContent ?? '').includes('先看磁盘占用'),
    '[data-testid=ai-answer] [data-testid=ai-text]',
  );
  assert.equal(await page.getAttribute(lastAnswer, 'data-status'), 'streaming');
  assert.match(await page.textContent('[data-testid=ai-reasoning]'), /用户想知道磁盘情况/);
  release();
  await page.waitForSelector('[data-testid=ai-answer][data-status=done]');
  // The reveal catches up to the whole answer, with the command in a block of its own.
  await page.waitForSelector('[data-testid=ai-text][data-revealing="0"]');
  assert.equal((await page.textContent('[data-testid=ai-text] pre')).trim(), 'df -h');
  assert.match(await page.textContent('[data-testid=ai-text]'), /日志目录不大。$/);

  // The provider got the chat request with the model's name and the question.
  const req = provider.requests.at(-1);
  assert.equal(req.model, 'scripted-model');
  assert.equal(req.messages.at(-1).content, '这台机器的磁盘够用吗？请一并检查日志目录');

  // Saved: the conversation is titled with the prompt's first 20 characters, and comes back after a reload.
  const sessions = (await hd.api.get('/api/ai/sessions')).sessions;
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].title, '这台机器的磁盘够用吗？请一并检查日志目录');
  const messages = (await hd.api.get(`/api/ai/sessions/${sessions[0].id}/messages`)).messages;
  assert.deepEqual(messages.map((m) => m.role), ['user', 'ai']);
  assert.equal(JSON.parse(messages[1].content).answer, answer);
  await page.reload();
  await page.waitForSelector('[data-testid=ai-answer][data-status=done]');
  assert.match(await page.textContent('[data-testid=ai-user]'), /磁盘够用吗/);

  // A follow-up carries the earlier round as history.
  provider.queue({ content: '好的' });
  await ask(page, '那内存呢？');
  await page.waitForSelector('[data-testid=ai-answer][data-status=done] >> nth=1');
  const history = provider.requests.at(-1).messages.slice(1, -1);
  assert.deepEqual(
    history.map((m) => [m.role, m.content]),
    [
      ['user', '这台机器的磁盘够用吗？请一并检查日志目录'],
      ['assistant', answer],
    ],
  );

  // A stream the provider cuts short ends with the server's error, not a silent half answer.
  provider.queue({ content: '说到一半', cutShort: true });
  await ask(page, '再说一遍');
  await page.waitForSelector('[data-testid=ai-answer][data-status=failed]');
  assert.ok((await page.textContent('[data-testid=ai-answer][data-status=failed] [data-testid=ai-error]')).length > 0);
});

test('the agent asks, waits for approval of a risky command, runs it on the server and finishes', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'ai-box');
  const provider = await withProvider(t, hd);
  const marker = `/tmp/hd-e2e-${randomUUID()}`;
  provider.queue(
    { toolCalls: [{ name: 'ask_user', arguments: { question: '要删除哪个目录？', options: ['临时目录', '全部'] } }] },
    {
      content: '开始清理临时目录',
      toolCalls: [{ name: 'run_command', arguments: { command: `rm -rf ${marker} && echo cleaned-${marker}`, description: '删除临时目录' } }],
    },
    { toolCalls: [{ name: 'finish_task', arguments: { answer: '临时目录已清理完毕' } }] },
  );

  const page = await openAssistant(t, hd, 'ai-box', 'auto');
  assert.match(await page.textContent('[data-testid=ai-target]'), /ai-box/);
  await ask(page, '清理一下临时文件');

  // The question, with its options; choosing one answers it.
  await page.waitForSelector('[data-testid=ai-question]', { timeout: 30000 });
  assert.match(await page.textContent('[data-testid=ai-question]'), /要删除哪个目录？/);
  await page.click('[data-testid=ai-option] >> text=临时目录');

  // The risky command waits; nothing has run yet.
  await page.waitForSelector('[data-testid=ai-approval]', { timeout: 30000 });
  assert.equal((await page.textContent('[data-testid=ai-approval-command]')).trim(), `rm -rf ${marker} && echo cleaned-${marker}`);
  assert.equal(await page.getAttribute(lastAnswer, 'data-status'), 'awaiting_approval');
  assert.equal(await page.textContent('[data-testid=ai-step] >> nth=0').then((s) => /高风险/.test(s)), true);
  assert.equal(provider.agentRequests().length, 2, 'the model is not asked again before the decision');
  await page.click('[data-testid=ai-approve]');

  await page.waitForSelector('[data-testid=ai-answer][data-status=done]', { timeout: 30000 });
  assert.equal(await page.getAttribute('[data-testid=ai-step] >> nth=0', 'data-status'), 'done');
  await page.click('[data-testid=ai-step] summary');
  assert.match(await page.textContent('[data-testid=ai-step] pre'), new RegExp(`cleaned-${marker}`));
  assert.match(await page.textContent('[data-testid=ai-final]'), /临时目录已清理完毕/);
  assert.equal(await page.locator('[data-testid=ai-approval]').count(), 0);

  // What the model was told: the user's answer, then the command's real output.
  const tools = provider.agentRequests().flatMap((r) => r.messages.filter((m) => m.role === 'tool'));
  assert.ok(tools.some((m) => m.content.includes('临时目录')), JSON.stringify(tools));
  assert.ok(tools.some((m) => m.content.includes(`cleaned-${marker}`)), JSON.stringify(tools));

  // The saved message holds the ended run, with no run id left to re-attach to.
  const [session] = (await hd.api.get('/api/ai/sessions')).sessions;
  const lastSaved = async () => (await hd.api.get(`/api/ai/sessions/${session.id}/messages`)).messages.at(-1);
  await waitFor(async () => JSON.parse((await lastSaved()).content).status === 'done');
  const saved = await lastSaved();
  assert.equal(saved.role, 'ai');
  const content = JSON.parse(saved.content);
  assert.equal(content.runId, '');
  assert.equal(content.answer, '临时目录已清理完毕');
  assert.deepEqual(content.interactions, [{ question: '要删除哪个目录？', answer: '临时目录' }]);
});

test('a run waiting for approval is found again after a reload; rejecting and stopping end it', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'ai-box');
  const provider = await withProvider(t, hd);
  provider.queue({ toolCalls: [{ name: 'run_command', arguments: { command: 'rm -rf /tmp/hd-e2e-never', description: '删除' } }] });
  const page = await openAssistant(t, hd, 'ai-box', 'auto');
  await ask(page, '删掉那个目录');
  await page.waitForSelector('[data-testid=ai-approval]', { timeout: 30000 });

  // A reload re-attaches to the run, which is still waiting.
  await page.reload();
  await page.waitForSelector('[data-testid=ai-approval]', { timeout: 30000 });
  assert.equal((await page.textContent('[data-testid=ai-approval-command]')).trim(), 'rm -rf /tmp/hd-e2e-never');
  // Rejecting ends the whole run, and the command never reaches the model's next round.
  await page.click('[data-testid=ai-reject]');
  await page.waitForSelector('[data-testid=ai-answer][data-status=aborted]', { timeout: 30000 });
  assert.equal(await page.getAttribute('[data-testid=ai-step] >> nth=0', 'data-status'), 'rejected');
  assert.equal((await page.textContent('[data-testid=ai-error]')).trim(), '已拒绝执行：rm -rf /tmp/hd-e2e-never');
  assert.equal(provider.agentRequests().length, 1);

  // Stop: a run waiting for approval ends as stopped.
  provider.queue({ toolCalls: [{ name: 'run_command', arguments: { command: 'rm -rf /tmp/hd-e2e-never-2' } }] });
  await ask(page, '再删一次');
  await page.waitForSelector('[data-testid=ai-approval]', { timeout: 30000 });
  await page.click('[data-testid=ai-stop]');
  await page.waitForSelector('[data-testid=ai-answer][data-status=aborted] >> nth=1', { timeout: 30000 });
  assert.equal((await page.textContent('[data-testid=ai-error] >> nth=1')).trim(), '已停止');
  assert.equal(await page.getAttribute('[data-testid=ai-step] >> nth=-1', 'data-status'), 'interrupted');
});

test('a run the restarted server no longer knows is reported as lost, and the terminal selection goes to the panel', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  // An instance of its own, restarted on the same data directory halfway through.
  let hd = await startHostdeck({ password: PASSWORD });
  const dataDir = hd.dataDir;
  t.after(() => hd.stop());
  await hd.api.createServer(rig.serverPayload({ name: 'ai-restart' }));
  const provider = await withProvider(t, hd);
  provider.queue({ toolCalls: [{ name: 'run_command', arguments: { command: 'rm -rf /tmp/hd-e2e-lost' } }] });

  let page = await openAssistant(t, hd, 'ai-restart', 'auto');
  await ask(page, '删除 /tmp/hd-e2e-lost');
  await page.waitForSelector('[data-testid=ai-approval]', { timeout: 30000 });
  await page.context().close();

  const { Hostdeck } = await import('./lib/hostdeck.mjs');
  hd.ownsDir = false; // the directory outlives this process
  await hd.stop();
  hd = await Hostdeck.start({ dataDir, password: PASSWORD });
  hd.ownsDir = true;
  page = await openAssistant(t, hd, 'ai-restart', 'auto', { allow: [/status of 404/] });
  await page.waitForSelector('[data-testid=ai-answer][data-status=failed]', { timeout: 30000 });
  assert.equal(
    (await page.textContent('[data-testid=ai-error]')).trim(),
    '无法恢复运行状态（服务可能重启或记录已过期），请先核对服务器实际状态再重新执行',
  );
  assert.equal(await page.locator('[data-testid=ai-approval]').count(), 0);

  // "AI 分析": the selected terminal output lands in the prompt box with the analysis request before it.
  const sid = await page.getAttribute('[data-testid=terminal]', 'data-sid');
  await page.click(`[data-testid=terminal][data-sid="${sid}"]`);
  await page.keyboard.type('echo hd-analyse-me\n');
  await waitForTerminalText(page, sid, /^hd-analyse-me$/m);
  await page.click('[data-testid=term-ai-analyse]');
  await page.waitForSelector('text=请先在终端中选中要分析的输出');
  const box = await page.locator(`[data-testid=terminal][data-sid="${sid}"] .xterm-screen`).boundingBox();
  await page.mouse.move(box.x + 2, box.y + 4);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 4, box.y + box.height - 4, { steps: 8 });
  await page.mouse.up();
  await page.click('[data-testid=term-ai-analyse]');
  const promptText = await page.inputValue('[data-testid=ai-prompt]');
  assert.ok(promptText.startsWith('请分析以下终端输出片段：\n\n'), promptText);
  assert.match(promptText, /hd-analyse-me/);
  // Closed before the instance stops, so its monitor stream does not see the server go.
  await page.context().close();
});

test('a guest works with the agent on the quick connection, and nothing is saved', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const provider = await withProvider(t, hd);
  // Guests spend the owner's providers only once the owner allows it.
  const { default_model_id, default_reasoning, history_rounds, step_timeout, max_concurrent } =
    await hd.api.get('/api/ai/settings');
  const group = { default_model_id, default_reasoning, history_rounds, step_timeout, max_concurrent };
  await hd.api.put('/api/ai/settings', { ...group, guest_access: true });
  t.after(() => hd.api.put('/api/ai/settings', { ...group, guest_access: false }));
  provider.queue(
    { toolCalls: [{ name: 'run_command', arguments: { command: 'id -un', description: '查看当前用户' } }] },
    { toolCalls: [{ name: 'finish_task', arguments: { answer: '游客任务完成' } }] },
  );
  const { page } = await openPage(t, { hostdeck: hd, login: false });
  await page.addInitScript(() => {
    localStorage.setItem('assistant_open', '1');
    localStorage.setItem('ai_mode', 'auto');
  });
  await page.goto('/');
  await page.fill('[data-testid=quick-host]', rig.ssh.host);
  await page.fill('[data-testid=quick-port]', String(rig.ssh.port));
  await page.fill('[data-testid=quick-user]', rig.ssh.user);
  await page.fill('[data-testid=quick-password]', rig.ssh.password);
  await page.click('[data-testid=quick-connect]');
  await page.waitForSelector('[data-testid=terminal][data-status=connected]', { timeout: 30000 });
  await page.waitForSelector('[data-testid=assistant]');
  assert.match(await page.textContent('[data-testid=assistant]'), /游客模式：对话仅本次有效，不保存历史/);
  // The guest's model list names the provider's model, without its address or key.
  await page.click('[data-testid=ai-model]');
  await page.waitForSelector('.n-base-select-option >> text=scripted-model');
  await page.keyboard.press('Escape');

  await ask(page, '我是谁？');
  await page.waitForSelector('[data-testid=ai-answer][data-status=done]', { timeout: 30000 });
  await page.click('[data-testid=ai-step] summary');
  // A command that needs no approval ran at once, as the quick connection's user.
  assert.equal((await page.textContent('[data-testid=ai-step] pre')).trim(), rig.ssh.user);
  assert.equal(await page.locator('[data-testid=ai-approval]').count(), 0);
  assert.match(await page.textContent('[data-testid=ai-final]'), /游客任务完成/);
  assert.equal((await hd.api.get('/api/ai/sessions')).sessions, null);
});

test('with no model configured the panel says so and opens the AI settings', async (t) => {
  const hd = await startHostdeck({ password: PASSWORD });
  t.after(() => hd.stop());
  const page = await openAssistant(t, hd, null, 'chat');
  await page.waitForSelector('[data-testid=ai-no-model]');
  assert.match(await page.textContent('[data-testid=ai-no-model]'), /未配置 AI 模型/);
  assert.equal(await page.isDisabled('[data-testid=ai-send]'), true);
  await page.click('[data-testid=ai-open-settings]');
  await page.waitForSelector('[data-testid=ai-settings-dialog]');
});

async function waitFor(check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('condition not met in time');
}
