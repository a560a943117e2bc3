// A downloaded file handed to the desktop window's save function as one Base64 text, built slice by slice
// so a large file never makes one huge intermediate string at once.

export const BASE64_SLICE_BYTES = 8 * 1024 * 1024

function encodeBytes(bytes: Uint8Array): string {
  let binary = ''
  const step = 0x8000
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step) as unknown as number[])
  }
  return btoa(binary)
}

// Each slice's Base64 is only valid to append when the slice length is a multiple of 3, so the one or two
// bytes over are carried into the next slice; `pause` runs between slices (to let the page breathe).
export async function base64InSlices(
  bytes: Uint8Array,
  sliceBytes = BASE64_SLICE_BYTES,
  pause: () => Promise<void> = () => Promise.resolve(),
): Promise<string> {
  const parts: string[] = []
  let start = 0
  while (start < bytes.length) {
    let end = Math.min(start + sliceBytes, bytes.length)
    if (end < bytes.length) end -= (end - start) % 3
    if (end === start) end = Math.min(start + 3, bytes.length)
    parts.push(encodeBytes(bytes.subarray(start, end)))
    start = end
    if (start < bytes.length) await pause()
  }
  return parts.join('')
}
