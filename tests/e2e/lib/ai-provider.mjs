// A scripted chat-completions provider for the browser tests: no real AI provider can be reached from here,
// so this local HTTP server speaks the protocol as providers do. Each request to "<base>/chat/completions"
// takes the next scripted turn (or the default one) and answers it whole, or as a server-sent-event stream
// when the request asked for one: reasoning and visible text split into pieces, tool calls whose name and
// arguments arrive over several chunks, a usage chunk and the final "[DONE]".
//
//   const provider = await ScriptedProvider.start();
//   provider.queue({ reasoning: '先看磁盘', content: '磁盘正常', pieces: 4, gapMs: 30 });
//   provider.queue({ toolCalls: [{ name: 'run_command', arguments: { command: 'df -h' } }] });
//   ... provider.baseUrl is the base URL a provider record points at; provider.requests the bodies received.
import http from 'node:http';

/** The answer when nothing is queued: a short visible text. */
const DEFAULT_TURN = { content: 'pong' };

function splitText(text, pieces) {
  if (!text) return [];
  const chars = Array.from(text);
  const n = Math.max(1, Math.min(pieces, chars.length));
  const size = Math.ceil(chars.length / n);
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

function chunk(delta, finish = null) {
  return { id: 'chatcmpl-e2e', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] };
}

function toolCallsOf(turn) {
  return (turn.toolCalls ?? []).map((c, i) => ({
    id: c.id ?? `call_${i + 1}`,
    name: c.name,
    arguments: typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments ?? {}),
  }));
}

/** The stream chunks of one turn, in the order a provider sends them. */
function streamChunks(turn) {
  const pieces = turn.pieces ?? 3;
  const out = [];
  for (const p of splitText(turn.reasoning, pieces)) out.push(chunk({ reasoning_content: p }));
  for (const p of splitText(turn.content, pieces)) out.push(chunk({ content: p }));
  toolCallsOf(turn).forEach((call, index) => {
    // The first fragment names the call; the arguments follow in two halves.
    const half = Math.ceil(call.arguments.length / 2);
    out.push(chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }));
    out.push(chunk({ tool_calls: [{ index, function: { arguments: call.arguments.slice(0, half) } }] }));
    out.push(chunk({ tool_calls: [{ index, function: { arguments: call.arguments.slice(half) } }] }));
  });
  out.push(chunk({}, turn.toolCalls?.length ? 'tool_calls' : 'stop'));
  return out;
}

function wholeAnswer(turn) {
  const calls = toolCallsOf(turn);
  const message = { role: 'assistant', content: turn.content ?? '' };
  if (turn.reasoning) message.reasoning_content = turn.reasoning;
  if (calls.length) {
    message.tool_calls = calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } }));
  }
  return {
    id: 'chatcmpl-e2e',
    object: 'chat.completion',
    choices: [{ index: 0, message, finish_reason: calls.length ? 'tool_calls' : 'stop' }],
    usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class ScriptedProvider {
  constructor(server) {
    this.server = server;
    this.turns = [];
    /** Parsed bodies of the requests received, oldest first. */
    this.requests = [];
    /** The headers of the same requests (node's lower-cased names), in the same order. */
    this.requestHeaders = [];
    this.sockets = new Set();
    server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  static async start() {
    let provider;
    const server = http.createServer((req, res) => provider.handle(req, res));
    provider = new ScriptedProvider(server);
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    return provider;
  }

  /** The base URL a provider record uses ("<base>/chat/completions" is what the client calls). */
  get baseUrl() {
    return `http://127.0.0.1:${this.server.address().port}/v1`;
  }

  /**
   * Queues the answer to the next request. A turn has any of: content, reasoning, toolCalls
   * ([{name, arguments}]), pieces (stream chunks per text, default 3), gapMs (pause before each chunk),
   * status and error (an error answer instead), hold (a promise the stream waits for before its last chunk),
   * cutShort (the stream ends without its final chunk and "[DONE]").
   */
  queue(...turns) {
    this.turns.push(...turns);
  }

  /** Requests whose body asked for the given mode ("tools" present: the agent; else chat). */
  agentRequests() {
    return this.requests.filter((r) => Array.isArray(r.tools) && r.tools.length > 0);
  }

  async handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
      res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":{"message":"not found"}}');
      return;
    }
    let body = {};
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      body = {};
    }
    this.requests.push(body);
    this.requestHeaders.push({ ...req.headers });
    const turn = this.turns.shift() ?? DEFAULT_TURN;
    if (turn.status) {
      res.writeHead(turn.status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: turn.error ?? 'scripted failure' } }));
      return;
    }
    if (!body.stream) {
      if (turn.gapMs) await sleep(turn.gapMs);
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(wholeAnswer(turn)));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.flushHeaders();
    const all = streamChunks(turn);
    const last = turn.cutShort ? all.length - 1 : all.length;
    for (let i = 0; i < last; i++) {
      if (turn.hold && i === last - 1) await turn.hold;
      if (turn.gapMs) await sleep(turn.gapMs);
      if (res.destroyed) return;
      res.write(`data: ${JSON.stringify(all[i])}\n\n`);
    }
    if (!turn.cutShort) {
      res.write(`data: ${JSON.stringify({ id: 'chatcmpl-e2e', choices: [], usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 } })}\n\n`);
      res.write('data: [DONE]\n\n');
    }
    res.end();
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }
}
