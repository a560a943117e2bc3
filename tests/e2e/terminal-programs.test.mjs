// Real full-screen programs in a browser terminal on the rig's sshd (vim, less, htop, tmux, mc): each draws
// and exits back to a prompt that shows new output, with no page error on the way (the page fails the test
// on any). And a reload never types the answers to replayed queries into the shell.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test, openPage, sharedHostdeck, needRig, waitForTerminalText, eventually } from './lib/index.mjs';

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

// Opens a tab on the server and waits for its shell; the page and the tab's session id.
async function openTerminal(t, hd, name) {
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.click(`[data-testid=server-item][data-name="${name}"]`);
  await page.waitForSelector('[data-testid=tab][aria-selected=true]');
  const sid = await page.getAttribute('[data-testid=tab][aria-selected=true]', 'data-sid');
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`, { timeout: 30000 });
  await page.click(`[data-testid=terminal][data-sid="${sid}"]`);
  return { page, sid };
}

function installed(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

// A prompt of its own, so the test can tell when the shell is back and reading: a program that ends
// restores the terminal's modes and discards what was typed meanwhile, as on any terminal.
const PROMPT = 'hd-ready$';
const atPrompt = (text) => text.trimEnd().split('\n').pop() === PROMPT;

// The prompt is back and new output shows: the widget still draws after the program.
async function promptWorks(page, sid, tag) {
  await waitForTerminalText(page, sid, atPrompt);
  await page.keyboard.type(`echo ${tag}-$((40+2))\n`);
  await waitForTerminalText(page, sid, new RegExp(`^${tag}-42$`, 'm'));
}

test('vim, less, htop, tmux and mc draw and exit back to a working prompt', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const missing = ['vim', 'less', 'htop', 'tmux', 'mc'].filter((p) => !installed(p));
  if (missing.length) return void t.skip(`not installed here: ${missing.join(', ')}`);
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'programs-box');
  const { page, sid } = await openTerminal(t, hd, 'programs-box');
  await page.keyboard.type("export PS1='hd-ready$ '\n");

  // vim's mode query alone once froze the widget for good. Its answer (ending in "$y") comes back as
  // input, as from any terminal, and is read away here.
  await page.keyboard.type("printf '\\033[?12$p'; read -r -s -t 5 -d y _; echo mode-answered\n");
  await waitForTerminalText(page, sid, /^mode-answered$/m);
  await promptWorks(page, sid, 'after-decrqm');

  await page.keyboard.type("printf 'first line of the file\\n' > /tmp/hd-e2e-vim-$$.txt; vim -N -u NONE /tmp/hd-e2e-vim-$$.txt\n");
  await waitForTerminalText(page, sid, /^first line of the file$/m);
  await page.keyboard.press('Escape');
  await page.keyboard.type(':q\n');
  await promptWorks(page, sid, 'after-vim');

  await page.keyboard.type('seq 1 500 | less\n');
  await waitForTerminalText(page, sid, /^1\n2\n3$/m);
  await page.keyboard.type('G');
  await waitForTerminalText(page, sid, /^500$/m);
  await page.keyboard.type('q');
  await promptWorks(page, sid, 'after-less');

  await page.keyboard.type('htop\n');
  await waitForTerminalText(page, sid, /(Tasks|Load average|Mem\[)/);
  await page.keyboard.type('q');
  await promptWorks(page, sid, 'after-htop');

  await page.keyboard.type('tmux -f /dev/null -L hd-e2e-$$ new-session\n');
  await waitForTerminalText(page, sid, /\[\d+\] 0:/); // the status line
  await page.keyboard.type('echo inside-tmux-$((6*7))\n');
  await waitForTerminalText(page, sid, /^inside-tmux-42$/m);
  await page.keyboard.type('exit\n');
  await waitForTerminalText(page, sid, /^\[exited\]$/m); // what tmux prints as it ends
  await promptWorks(page, sid, 'after-tmux');

  await page.keyboard.type('mc -u\n');
  await waitForTerminalText(page, sid, /Left\s+File\s+Command/);
  await page.keyboard.press('F10');
  await promptWorks(page, sid, 'after-mc');
});

test('a reload replays the screen without typing the answers to its queries into the shell', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'replay-box');
  const { page, sid } = await openTerminal(t, hd, 'replay-box');
  const file = `/tmp/hd-e2e-replay-${process.pid}-${Date.now()}`;

  // Queries of every kind the widget answers; the live answers are swallowed by read, and then every byte
  // the shell is sent goes to the file, unechoed and undelayed.
  const queries = "'\\033[c\\033[>c\\033[5n\\033[6n\\033]10;?\\033\\\\\\033]11;?\\033\\\\\\033[?12$p'";
  await page.keyboard.type(
    `printf ${queries}; read -r -s -t 2 -d Z _; echo queries-sent; stty -icanon -echo; cat > ${file}\n`,
  );
  await waitForTerminalText(page, sid, /^queries-sent$/m);
  const size = async () => {
    const r = await hd.api.post(`/api/servers/${server.id}/run-command`, { command: `wc -c < ${file}` });
    return r.output.trim();
  };
  await eventually(async () => (await size()) === '0', 'the file exists and is empty');

  for (let i = 0; i < 2; i++) {
    await page.reload();
    await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`, { timeout: 30000 });
    await waitForTerminalText(page, sid, /^queries-sent$/m);
    await new Promise((r) => setTimeout(r, 1000)); // answers would have arrived by now
    assert.equal(await size(), '0', `after reload ${i + 1}, the shell received input`);
  }
  // Typing still reaches it: the file takes what the user types.
  await page.click(`[data-testid=terminal][data-sid="${sid}"]`);
  await page.keyboard.type('typed');
  await eventually(async () => (await size()) === '5', 'the typed bytes reach the file');
  await hd.api.post(`/api/servers/${server.id}/run-command`, { command: `rm -f ${file}` });
});

test('the shell gets a UTF-8 locale: Chinese names list as themselves and typed Chinese arrives whole', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'utf8-box');
  const { page, sid } = await openTerminal(t, hd, 'utf8-box');
  await page.keyboard.type('echo "charmap=$(locale charmap)"\n');
  await waitForTerminalText(page, sid, /^charmap=UTF-8$/m);
  // A name outside ASCII prints as itself, not as $'\346…' escapes; typed text arrives as UTF-8, not as
  // readline's meta keys.
  await page.keyboard.type('d=$(mktemp -d); touch "$d/报告-名字.txt"; ls "$d"; rm -r "$d"\n');
  const listed = await waitForTerminalText(page, sid, /^(报告-名字\.txt|'.*')$/m);
  assert.match(listed, /^报告-名字\.txt$/m);
  assert.doesNotMatch(listed, /\$'\\3/);
  await page.keyboard.insertText('echo 中文输入-$((1+1))');
  await page.keyboard.press('Enter');
  await waitForTerminalText(page, sid, /^中文输入-2$/m);
});
