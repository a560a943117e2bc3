// What each terminal tab is called: the server's name, numbered from the second tab of the same name on
// ("web-01", "web-01 (2)"), in the order the tabs stand.
export function numberedLabels(names: readonly string[]): string[] {
  const seen = new Map<string, number>()
  return names.map((name) => {
    const n = (seen.get(name) ?? 0) + 1
    seen.set(name, n)
    return n === 1 ? name : `${name} (${n})`
  })
}
