// Following a pull from the lines `docker pull` prints: each layer's latest state ("abc123def456: Pull
// complete"), how many are done of those seen so far, and the closing status and digest.

export type LayerStage = 'waiting' | 'downloading' | 'downloaded' | 'extracting' | 'done'

export interface PullProgress {
  // Layers in the order first seen, with their latest stage and the status text as printed.
  layers: { id: string; stage: LayerStage; text: string }[]
  digest: string
  // The closing "Status: ..." line.
  status: string
}

export function newPullProgress(): PullProgress {
  return { layers: [], digest: '', status: '' }
}

const LAYER = /^([0-9a-f]{12,64}): (.+)$/

function stageOf(text: string): LayerStage | null {
  if (text === 'Pull complete' || text === 'Already exists') return 'done'
  if (text.startsWith('Extracting')) return 'extracting'
  if (text === 'Download complete' || text === 'Verifying Checksum') return 'downloaded'
  if (text.startsWith('Downloading')) return 'downloading'
  if (text === 'Pulling fs layer' || text === 'Waiting') return 'waiting'
  return null
}

const ORDER: LayerStage[] = ['waiting', 'downloading', 'downloaded', 'extracting', 'done']

// Takes one output line into `p`. A layer never moves back a stage (the lines of parallel downloads interleave,
// and a late "Downloading" may follow "Download complete"); other lines are left alone.
export function takePullLine(p: PullProgress, line: string): void {
  const text = line.trim()
  if (text.startsWith('Digest: ')) {
    p.digest = text.slice(8).trim()
    return
  }
  if (text.startsWith('Status: ')) {
    p.status = text.slice(8).trim()
    return
  }
  const m = LAYER.exec(text)
  if (!m) return
  const stage = stageOf(m[2])
  if (!stage) return
  let layer = p.layers.find((l) => l.id === m[1])
  if (!layer) {
    layer = { id: m[1], stage, text: m[2] }
    p.layers.push(layer)
  } else if (ORDER.indexOf(stage) >= ORDER.indexOf(layer.stage)) {
    layer.stage = stage
    layer.text = m[2]
  }
}

export function layersDone(p: PullProgress): number {
  return p.layers.filter((l) => l.stage === 'done').length
}

// Layers that were on the server before this pull.
export function layersExisting(p: PullProgress): number {
  return p.layers.filter((l) => l.text === 'Already exists').length
}

// One line for the dialog's head, e.g. "层 2/3 完成（1 层已存在）".
export function pullSummary(p: PullProgress): string {
  if (!p.layers.length) return p.status || '等待输出…'
  const done = layersDone(p)
  const n = layersExisting(p)
  const existing = n ? `（${n} 层已存在）` : ''
  const downloading = p.layers.filter((l) => l.stage === 'downloading').length
  const now = downloading ? `，${downloading} 层下载中` : ''
  return `层 ${done}/${p.layers.length} 完成${existing}${now}`
}
