import { describe, expect, it } from 'vitest'
import { EventStreamParser, readEventStream, type StreamEvent } from './event-stream'
import {
  applyAgentEvent,
  historyFor,
  newAssistantContent,
  parseStored,
  revealStep,
  storedAssistant,
  titleFromPrompt,
  type AgentEvent,
  type AgentStep,
  type ChatEntry,
} from './assistant-message'
import { isShellBlock, splitBlocks } from '../panels/assistant/text-blocks'

const STREAM =
  ': heartbeat\n\nevent: run_start\ndata: {"kind":"run_start","run_id":"r1"}\n\n' +
  'event: content\r\ndata: {"text":"第一行"}\r\n\r\n' +
  'data: a\ndata: b\n\nevent: done\ndata: {"answer":"好"}\n\n'

const WANT: StreamEvent[] = [
  { event: 'run_start', data: '{"kind":"run_start","run_id":"r1"}' },
  { event: 'content', data: '{"text":"第一行"}' },
  { event: 'message', data: 'a\nb' },
  { event: 'done', data: '{"answer":"好"}' },
]

describe('event stream reading', () => {
  it('gives the same events whatever the pieces the text arrives in', () => {
    for (const size of [1, 2, 3, 7, 50, STREAM.length]) {
      const p = new EventStreamParser()
      const got: StreamEvent[] = []
      for (let i = 0; i < STREAM.length; i += size) got.push(...p.push(STREAM.slice(i, i + size)))
      expect(got, `pieces of ${size}`).toEqual(WANT)
    }
  })

  it('delivers each event as soon as its blank line arrives and drops an unfinished one at the end', async () => {
    const bytes = new TextEncoder().encode(STREAM + 'event: content\ndata: {"text":"cut')
    const seen: Array<{ event: string; afterChunk: number }> = []
    let chunk = 0
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        // one byte at a time, so the multi-byte characters are cut too
        for (let i = 0; i < bytes.length; i++) c.enqueue(bytes.slice(i, i + 1))
        c.close()
      },
    })
    const counting = body.pipeThrough(
      new TransformStream<Uint8Array, Uint8Array>({
        transform(b, c) {
          chunk++
          c.enqueue(b)
        },
      }),
    )
    await readEventStream(counting, (e) => seen.push({ event: e.event, afterChunk: chunk }))
    expect(seen.map((s) => s.event)).toEqual(WANT.map((w) => w.event))
    // the first real event was handed over long before the body ended
    expect(seen[0].afterChunk).toBeLessThan(bytes.length / 2)
  })
})

function step(index: number, status: string, extra: Partial<AgentStep> = {}): AgentStep {
  return {
    index,
    name: 'run_command',
    command: 'df -h',
    description: '',
    output: '',
    requires_approval: false,
    dangerous: false,
    status,
    error: '',
    ...extra,
  }
}

function ev(kind: string, extra: Partial<AgentEvent> = {}): AgentEvent {
  return { kind, sequence: 0, run_id: 'r1', ...extra }
}

describe('agent events', () => {
  it('follow a run through approval, a question and the end', () => {
    const m = newAssistantContent('auto', '清理日志')
    const events: AgentEvent[] = [
      ev('run_start'),
      ev('reasoning', { text: '先看' }),
      ev('content', { text: '检查磁盘' }),
      ev('step_start', { index: 1, step: step(1, 'pending', { dangerous: true, requires_approval: true }) }),
      ev('approval_request', { index: 1, decision_id: 'd1', step: step(1, 'pending', { dangerous: true }) }),
    ]
    events.forEach((e) => applyAgentEvent(m, e))
    expect(m).toMatchObject({ runId: 'r1', status: 'awaiting_approval', awaitingApproval: true, decisionId: 'd1' })
    expect(m.approvalIndex).toBe(1)
    expect(m.streamText).toBe('检查磁盘')
    expect(m.reasoning).toBe('先看')

    applyAgentEvent(m, ev('decision_resolved', { decision_id: 'd1' }))
    applyAgentEvent(m, ev('step_status', { index: 1, step: step(1, 'running') }))
    applyAgentEvent(m, ev('step_output', { index: 1, step: step(1, 'done', { output: '/dev/sda1 40%' }) }))
    expect(m).toMatchObject({ status: 'running', awaitingApproval: false, decisionId: '', approvalIndex: 0 })
    expect(m.steps).toHaveLength(1)
    expect(m.steps[0]).toMatchObject({ status: 'done', output: '/dev/sda1 40%' })

    const q = { id: 'd2', text: '删除哪些？', options: ['全部', '只删旧的'] }
    applyAgentEvent(m, ev('question', { question: q, decision_id: 'd2' }))
    expect(m).toMatchObject({ status: 'awaiting_user', awaitingUser: true, question: q })
    applyAgentEvent(m, ev('decision_resolved'))
    applyAgentEvent(m, ev('user_answer', { question: q, text: '只删旧的' }))
    expect(m.interactions).toEqual([{ question: '删除哪些？', answer: '只删旧的' }])
    expect(m.question).toBeNull()

    applyAgentEvent(m, ev('done', { answer: '已清理', steps: [step(1, 'done', { output: 'x' })] }))
    expect(m).toMatchObject({ status: 'done', answer: '已清理', runId: '', error: '' })
    expect(m.steps[0].output).toBe('x')
  })

  it('take a snapshot whole, and clear the run id of an ended one', () => {
    const m = newAssistantContent('auto', 't')
    m.streamText = 'stale text'
    m.steps = [step(1, 'running'), step(2, 'pending')]
    applyAgentEvent(
      m,
      ev('snapshot', {
        state: {
          status: 'awaiting_approval',
          steps: [step(1, 'done')],
          text: 'fresh',
          reasoning: '',
          answer: '',
          message: '',
          question: null,
          decision_id: 'd9',
          approval_index: 1,
          interactions: null,
        },
      }),
    )
    expect(m).toMatchObject({ runId: 'r1', streamText: 'fresh', awaitingApproval: true, decisionId: 'd9' })
    expect(m.steps).toHaveLength(1)
    expect(m.interactions).toEqual([])

    applyAgentEvent(
      m,
      ev('snapshot', {
        state: {
          status: 'aborted',
          steps: null,
          text: '',
          reasoning: '',
          answer: '',
          message: '任务已停止',
          question: null,
          decision_id: '',
          approval_index: 0,
          interactions: [],
        },
      }),
    )
    expect(m).toMatchObject({ status: 'aborted', runId: '', error: '任务已停止', awaitingApproval: false })
  })

  it('end in failure with the message', () => {
    const m = newAssistantContent('auto', 't')
    applyAgentEvent(m, ev('run_start'))
    applyAgentEvent(m, ev('error', { message: 'AI 调用失败', steps: null }))
    expect(m).toMatchObject({ status: 'failed', error: 'AI 调用失败', runId: '' })
  })
})

describe('saved messages', () => {
  it('read back what was saved, and anything else as plain text', () => {
    const m = newAssistantContent('chat', 'hi')
    m.answer = '答'
    m.status = 'done'
    const back = parseStored('ai', storedAssistant(m))
    expect(back).toEqual({ role: 'ai', content: m })
    expect(parseStored('user', '{"text":"你好"}')).toEqual({ role: 'user', text: '你好' })
    for (const [role, content] of [
      ['user', 'plain words'],
      ['user', '{"other":1}'],
      ['ai', '[1,2]'],
      ['ai', '"just a string"'],
      ['user', '{broken'],
    ]) {
      expect(parseStored(role, content), content).toEqual({ role, plain: content })
    }
    // wrong member types fall back to the defaults instead of breaking the view
    const odd = parseStored('ai', '{"answer":5,"steps":"x","mode":"chat","error":"e"}')
    expect(odd).toMatchObject({ role: 'ai', content: { answer: '', steps: [], mode: 'chat', error: 'e' } })
  })

  it('become a history of the newest rounds, starting with the user', () => {
    const ai = (answer: string, streamText = ''): ChatEntry => {
      const c = newAssistantContent('chat', '')
      c.answer = answer
      c.streamText = streamText
      return { role: 'ai', content: c }
    }
    const entries: ChatEntry[] = [
      { role: 'user', text: 'q1' },
      ai('a1'),
      { role: 'user', text: 'q2' },
      ai('', ''), // failed without text: left out
      { role: 'user', text: '   ' },
      { role: 'ai', plain: 'legacy answer' },
      { role: 'user', text: 'q3' },
      ai('', 'progress only'),
    ]
    expect(historyFor(entries, 20)).toEqual([
      { role: 'user', content: 'q1' },
      { role: 'assistant', content: 'a1' },
      { role: 'user', content: 'q2' },
      { role: 'assistant', content: 'legacy answer' },
      { role: 'user', content: 'q3' },
      { role: 'assistant', content: 'progress only' },
    ])
    expect(historyFor(entries, 1)).toEqual([
      { role: 'user', content: 'q3' },
      { role: 'assistant', content: 'progress only' },
    ])
    // a cut that would start on an answer drops it
    expect(historyFor(entries.slice(0, 4), 1)).toEqual([{ role: 'user', content: 'q2' }])
    const long = historyFor([{ role: 'user', text: '好'.repeat(30000) }], 5)
    expect(long[0].content.length).toBe(16000)
  })

  it('titles a conversation with the first 20 characters of its prompt', () => {
    expect(titleFromPrompt('  检查 nginx\n为什么 502 了，顺便看看磁盘和内存的情况  ')).toBe('检查 nginx 为什么 502 了，顺')
    expect(titleFromPrompt('😀'.repeat(25))).toBe('😀'.repeat(20))
  })
})

describe('progressive reveal', () => {
  it('shows two more characters per frame and never half a character', () => {
    expect(revealStep('', 'abcdef')).toBe('ab')
    expect(revealStep('ab', 'abcdef')).toBe('abcd')
    expect(revealStep('abcdef', 'abcdef')).toBe('abcdef')
    expect(revealStep('', '😀😀😀')).toBe('😀😀')
    expect(revealStep('a', 'a😀b')).toBe('a😀b')
  })

  it('falls back to the shared part when the text was replaced', () => {
    expect(revealStep('abcXYZ', 'abcdef')).toBe('abcde')
    expect(revealStep('zzz', 'abc')).toBe('ab')
  })
})

describe('answer text blocks', () => {
  it('split prose from fenced code, an unclosed fence running to the end', () => {
    const blocks = splitBlocks('先看看磁盘：\n\n```bash\ndf -h\ndu -sh /var/log\n```\n然后\n```\nuptime')
    expect(blocks).toEqual([
      { kind: 'text', text: '先看看磁盘：', lang: '' },
      { kind: 'code', text: 'df -h\ndu -sh /var/log', lang: 'bash' },
      { kind: 'text', text: '然后', lang: '' },
      { kind: 'code', text: 'uptime', lang: '' },
    ])
    expect(blocks.map(isShellBlock)).toEqual([false, true, false, true])
    expect(isShellBlock({ kind: 'code', text: 'x = 1', lang: 'python' })).toBe(false)
  })
})
