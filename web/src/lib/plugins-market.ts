// The market and publication rules the plugin pages apply before asking the server: market identifiers and
// versions, which market entries a filter shows, the texts of the review states, and what a submission
// must satisfy.

export const MARKET_ID_RE = /^[a-z0-9][a-z0-9-]{0,63}$/

export function validMarketId(id: string): boolean {
  return MARKET_ID_RE.test(id)
}

// A numeric identifier without leading zeros; an alphanumeric one has at least one non-digit.
const PRE_IDENT = '(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
const BUILD_IDENT = '[0-9A-Za-z-]+'
const VERSION_RE = new RegExp(
  `^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)` +
    `(?:-(${PRE_IDENT}(?:\\.${PRE_IDENT})*))?` +
    `(?:\\+${BUILD_IDENT}(?:\\.${BUILD_IDENT})*)?$`,
)
const MAX_VERSION_BYTES = 128

// A full version major.minor.patch, with an optional pre-release and build suffix and without a "v" in front.
export function validMarketVersion(version: string): boolean {
  return new TextEncoder().encode(version).length <= MAX_VERSION_BYTES && VERSION_RE.test(version)
}

function compareNumeric(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1
  return a < b ? -1 : a > b ? 1 : 0
}

const isNumeric = (s: string) => /^[0-9]+$/.test(s)

// Semantic-version precedence of two valid versions (-1, 0, 1); the build suffix does not count.
export function compareMarketVersions(a: string, b: string): number {
  const pa = VERSION_RE.exec(a)
  const pb = VERSION_RE.exec(b)
  if (!pa || !pb) throw new Error('invalid version')
  for (let i = 1; i <= 3; i++) {
    const c = compareNumeric(pa[i], pb[i])
    if (c !== 0) return c
  }
  const ra = pa[4]
  const rb = pb[4]
  if (ra === undefined || rb === undefined) {
    // a version without a pre-release comes after one with it
    if (ra === rb) return 0
    return ra === undefined ? 1 : -1
  }
  const ia = ra.split('.')
  const ib = rb.split('.')
  for (let i = 0; i < Math.min(ia.length, ib.length); i++) {
    const x = ia[i]
    const y = ib[i]
    if (x === y) continue
    const nx = isNumeric(x)
    const ny = isNumeric(y)
    if (nx && ny) return compareNumeric(x, y)
    if (nx !== ny) return nx ? -1 : 1
    return x < y ? -1 : 1
  }
  return ia.length === ib.length ? 0 : ia.length < ib.length ? -1 : 1
}

// Whether `a` is a valid version ordered after the valid version `b`.
export function marketVersionNewer(a: string, b: string): boolean {
  return validMarketVersion(a) && validMarketVersion(b) && compareMarketVersions(a, b) > 0
}

export interface MarketEntry {
  market_id: string
  name: string
  description: string
  publisher_type: string
  version: string
  download: string
  installed_version?: string
  installed_id?: string
  update_available?: boolean
}

export type MarketFilter = 'all' | 'installed' | 'updatable'

export const MARKET_FILTERS: { value: MarketFilter; label: string }[] = [
  { value: 'all', label: '全部' },
  { value: 'installed', label: '已安装' },
  { value: 'updatable', label: '可更新' },
]

// The entries a filter and a search show, in the market's order. The search matches name, description,
// market identifier and publisher, ignoring case.
export function filterMarket(entries: readonly MarketEntry[], filter: MarketFilter, search: string): MarketEntry[] {
  const needle = search.trim().toLowerCase()
  return entries.filter((e) => {
    if (filter === 'installed' && !e.installed_id) return false
    if (filter === 'updatable' && !e.update_available) return false
    if (!needle) return true
    return [e.name, e.description, e.market_id, e.publisher_type].some((f) => (f ?? '').toLowerCase().includes(needle))
  })
}

export interface Question {
  title: string
  text: string
  warning?: string
  positiveText: string
}

// What installing or updating an entry asks first.
export function installQuestion(e: MarketEntry): Question {
  if (e.installed_id) {
    return {
      title: '更新插件',
      text: `将「${e.name}」从 ${e.installed_version || '未知版本'} 更新到 ${e.version}？`,
      warning: '更新会用市场版本替换该插件的本地文件，你在本地对它做的修改将全部丢失。',
      positiveText: '更新',
    }
  }
  return { title: '安装插件', text: `从插件市场安装「${e.name}」${e.version}？`, positiveText: '安装' }
}

export type PublicationStatus = 'draft' | 'unknown' | 'failed' | 'pending' | 'approved' | 'rejected'

export interface PublicationView {
  submission_id?: string
  market_id: string
  version: string
  status: PublicationStatus
  message?: string
}

const REVIEW_TEXTS: Record<PublicationStatus, string> = {
  draft: '未提交',
  unknown: '收件状态待确认',
  pending: '等待官方审核',
  approved: '审核通过',
  rejected: '审核未通过',
  failed: '提交未成功',
}

export function reviewText(status: string): string {
  return REVIEW_TEXTS[status as PublicationStatus] ?? status
}

export const SUBMIT_INVALID = '请确认发布须知，并填写有效的固定市场标识和版本号'
export const MARKET_ID_FIXED = '投稿市场标识已固定，不能修改'
export const VERSION_NOT_HIGHER = '更新投稿需要更高的版本号'
export const REVIEW_PENDING = '已有稿件等待审核，请先查询审核状态'

// Whether the market identifier can still be chosen: only before the first submission, and not for a
// plugin that came from the market.
export function marketIdFixed(view: PublicationView, pluginMarketId: string): boolean {
  return view.status !== 'draft' || pluginMarketId !== ''
}

export interface Submission {
  marketId: string
  version: string
  confirmed: boolean
}

// The refusal the server would give a submission, checked in its order; "" when it may be sent.
export function submissionError(s: Submission, view: PublicationView, plugin: { market_id?: string; version?: string }): string {
  if (!s.confirmed || !validMarketId(s.marketId) || !validMarketVersion(s.version)) return SUBMIT_INVALID
  if (view.status === 'pending') return REVIEW_PENDING
  const fixed = view.status !== 'draft' ? view.market_id : plugin.market_id || ''
  if (fixed && fixed !== s.marketId) return MARKET_ID_FIXED
  if (view.status === 'approved' && !marketVersionNewer(s.version, view.version)) return VERSION_NOT_HIGHER
  if (plugin.version && !marketVersionNewer(s.version, plugin.version)) return VERSION_NOT_HIGHER
  return ''
}
