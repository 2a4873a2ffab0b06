// The two numeric settings, clamped the same way on both sides of the bridge.

function clampInt(x: unknown, fallback: number, lo: number, hi: number): number {
  const n = Math.trunc(typeof x === 'number' ? x : Number(x))
  if (!Number.isFinite(n) || n <= 0) return fallback
  return Math.min(hi, Math.max(lo, n))
}

export const clampConcurrency = (x: unknown): number => clampInt(x, 10, 1, 50)
export const clampPageSize = (x: unknown): number => clampInt(x, 60, 10, 500)
