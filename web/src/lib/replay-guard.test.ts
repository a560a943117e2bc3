import { describe, expect, it } from 'vitest'
import { ReplayGuard } from './replay-guard'

const bytes = (s: string) => new TextEncoder().encode(s)
const text = (b: Uint8Array) => new TextDecoder().decode(b)

describe('replayed terminal history', () => {
  it('cuts the announced history off the front, across chunks, and passes the rest as live', () => {
    const g = new ReplayGuard()
    g.expect(8)
    let got = g.split(bytes('hist'))
    expect([text(got.history), text(got.live)]).toEqual(['hist', ''])
    got = g.split(bytes('ory!live'))
    expect([text(got.history), text(got.live)]).toEqual(['ory!', 'live'])
    got = g.split(bytes('more'))
    expect([text(got.history), text(got.live)]).toEqual(['', 'more'])
  })

  it('drops only the widget answers made while history is drawn', () => {
    const g = new ReplayGuard()
    expect(g.drops('\x1b[>0;276;0c')).toBe(false) // live: the program asked
    const done = g.begin()
    expect(g.drops('\x1b[>0;276;0c')).toBe(true)
    expect(g.drops('\x1b]11;rgb:0000/0000/0000\x1b\\')).toBe(true)
    expect(g.drops('ls\r')).toBe(false) // typed meanwhile
    done()
    done() // twice is once
    expect(g.drops('\x1b[A')).toBe(false)
  })

  it('forgets everything on a new connection and ignores nonsense announcements', () => {
    const g = new ReplayGuard()
    g.expect(100)
    g.begin()
    g.reset()
    expect(g.drops('\x1b[0n')).toBe(false)
    g.expect(Number.NaN)
    g.expect(-5)
    expect(text(g.split(bytes('live')).live)).toBe('live')
  })
})
