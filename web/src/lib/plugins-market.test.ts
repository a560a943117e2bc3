import { describe, expect, it } from 'vitest'
import {
  MARKET_ID_FIXED,
  REVIEW_PENDING,
  SUBMIT_INVALID,
  VERSION_NOT_HIGHER,
  compareMarketVersions,
  filterMarket,
  installQuestion,
  marketIdFixed,
  marketVersionNewer,
  reviewText,
  submissionError,
  validMarketId,
  validMarketVersion,
  type MarketEntry,
  type PublicationView,
} from './plugins-market'

describe('market versions', () => {
  it.each(['1.0.0', '0.0.0', '1.0.0-beta.1', '1.0.0+build.5', '10.20.30-rc.1+b.002', '1.0.0-alpha-1', '1.0.0-0a', '1.0.0-' + 'a'.repeat(122)])(
    '%s is valid',
    (v) => expect(validMarketVersion(v)).toBe(true),
  )

  it.each([
    'v1.0.0',
    '1.0',
    '1',
    '1.0.0.0',
    '01.0.0',
    '1.0.0-',
    '1.0.0-01',
    '1.0.0-beta..1',
    '1.0.0+',
    '1.0.0+a_b',
    ' 1.0.0',
    '',
    // 129 bytes
    '1.0.0-' + 'a'.repeat(123),
  ])('%j is invalid', (v) => expect(validMarketVersion(v)).toBe(false))

  // Each pair: the first orders after the second.
  it.each([
    ['1.0.1', '1.0.0'],
    ['1.10.0', '1.9.0'],
    ['2.0.0', '1.99.99'],
    ['1.0.0', '1.0.0-rc.1'],
    ['1.0.0-rc.2', '1.0.0-rc.1'],
    ['1.0.0-rc.10', '1.0.0-rc.2'],
    ['1.0.0-beta', '1.0.0-alpha.1'],
    ['1.0.0-alpha.beta', '1.0.0-alpha.1'],
    ['1.0.0-alpha.1', '1.0.0-alpha'],
    ['1.0.100000000000000000000', '1.0.99999999999999999999'],
  ])('%s is newer than %s', (a, b) => {
    expect(compareMarketVersions(a, b)).toBe(1)
    expect(compareMarketVersions(b, a)).toBe(-1)
    expect(marketVersionNewer(a, b)).toBe(true)
    expect(marketVersionNewer(b, a)).toBe(false)
  })

  it('ignores the build suffix and refuses invalid versions', () => {
    expect(compareMarketVersions('1.2.0+a', '1.2.0+b')).toBe(0)
    expect(marketVersionNewer('1.2.0+b', '1.2.0+a')).toBe(false)
    expect(marketVersionNewer('1.2.0', '1.2.0')).toBe(false)
    expect(marketVersionNewer('v2.0.0', '1.0.0')).toBe(false)
    expect(marketVersionNewer('2.0.0', '1.0')).toBe(false)
  })

  it.each([
    ['disk-report', true],
    ['a', true],
    ['0day', true],
    ['x'.repeat(64), true],
    ['x'.repeat(65), false],
    ['-lead', false],
    ['Disk', false],
    ['disk_report', false],
    ['', false],
  ])('market id %j: %s', (id, ok) => expect(validMarketId(id)).toBe(ok))
})

describe('the market filters', () => {
  const entry = (market_id: string, name: string, more: Partial<MarketEntry> = {}): MarketEntry => ({
    market_id,
    name,
    description: '',
    publisher_type: '官方插件',
    version: '1.0.0',
    download: 'https://market.example/p.zip',
    ...more,
  })
  const ENTRIES = [
    entry('disk-report', '磁盘报告', { description: 'Shows DISK usage' }),
    entry('nginx-logs', 'Nginx 日志', { installed_id: 'plg-1', installed_version: '1.0.0' }),
    entry('docker-top', 'Docker Top', { installed_id: 'plg-2', installed_version: '0.9.0', update_available: true, publisher_type: '社区插件' }),
  ]
  const ids = (l: MarketEntry[]) => l.map((e) => e.market_id)

  it.each([
    ['all', '', ['disk-report', 'nginx-logs', 'docker-top']],
    ['installed', '', ['nginx-logs', 'docker-top']],
    ['updatable', '', ['docker-top']],
    // name, description, market id and publisher, ignoring case
    ['all', 'disk', ['disk-report']],
    ['all', '  NGINX ', ['nginx-logs']],
    ['all', '社区', ['docker-top']],
    ['all', '日志', ['nginx-logs']],
    ['installed', 'disk', []],
    ['updatable', 'docker', ['docker-top']],
  ] as const)('%s with search %j', (filter, search, want) => {
    expect(ids(filterMarket(ENTRIES, filter, search))).toEqual(want)
  })

  it('asks before installing, and warns that an update replaces the local files', () => {
    const install = installQuestion(ENTRIES[0])
    expect(install.positiveText).toBe('安装')
    expect(install.warning).toBeUndefined()
    const update = installQuestion(ENTRIES[2])
    expect(update.positiveText).toBe('更新')
    expect(update.text).toContain('0.9.0')
    expect(update.warning).toContain('替换该插件的本地文件')
  })
})

describe('publication', () => {
  it.each([
    ['draft', '未提交'],
    ['unknown', '收件状态待确认'],
    ['pending', '等待官方审核'],
    ['approved', '审核通过'],
    ['rejected', '审核未通过'],
    ['failed', '提交未成功'],
  ])('the state %s reads %s', (status, text) => expect(reviewText(status)).toBe(text))

  const view = (status: PublicationView['status'], market_id = 'disk-report', version = '1.0.0'): PublicationView => ({
    market_id,
    version,
    status,
  })
  const ok = { marketId: 'disk-report', version: '1.0.0', confirmed: true }

  it.each([
    ['a first submission', ok, view('draft', 'plg-1'), {}, ''],
    ['a new identifier before the first submission', { ...ok, marketId: 'disk-2' }, view('draft', 'plg-1'), {}, ''],
    ['without the notice confirmed', { ...ok, confirmed: false }, view('draft'), {}, SUBMIT_INVALID],
    ['a bad identifier', { ...ok, marketId: 'Disk' }, view('draft'), {}, SUBMIT_INVALID],
    ['a short version', { ...ok, version: '1.0' }, view('draft'), {}, SUBMIT_INVALID],
    ['while a review is pending', ok, view('pending'), {}, REVIEW_PENDING],
    ['another identifier after a submission', { ...ok, marketId: 'disk-2' }, view('rejected'), {}, MARKET_ID_FIXED],
    ['another identifier than the installed one', { ...ok, marketId: 'disk-2' }, view('draft', 'disk-report'), { market_id: 'disk-report' }, MARKET_ID_FIXED],
    ['the approved version again', ok, view('approved'), {}, VERSION_NOT_HIGHER],
    ['a higher version after approval', { ...ok, version: '1.0.1' }, view('approved'), {}, ''],
    ['the installed version again', ok, view('draft', 'disk-report'), { market_id: 'disk-report', version: '1.0.0' }, VERSION_NOT_HIGHER],
    ['a retry after a rejection', ok, view('rejected'), {}, ''],
    ['a retry of an unconfirmed upload', ok, view('unknown'), {}, ''],
  ])('%s', (_, submission, v, plugin, error) => {
    expect(submissionError(submission, v, plugin)).toBe(error)
  })

  it('fixes the identifier after the first submission and for plugins from the market', () => {
    expect(marketIdFixed(view('draft', 'plg-1'), '')).toBe(false)
    expect(marketIdFixed(view('draft'), 'disk-report')).toBe(true)
    for (const s of ['unknown', 'failed', 'pending', 'approved', 'rejected'] as const) expect(marketIdFixed(view(s), '')).toBe(true)
  })
})
