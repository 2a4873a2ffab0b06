import { describe, expect, it } from 'vitest'
import { clampConcurrency, clampPageSize } from './clamps'

describe('settings clamps', () => {
  it.each([
    ['', 10], [0, 10], [-3, 10], [7.9, 7], [80, 50], [1, 1], [50, 50], ['12', 12], [null, 10],
    [undefined, 10], [NaN, 10], [Infinity, 10], ['abc', 10], [0.5, 10],
  ])('clampConcurrency(%j) = %i', (x, want) => expect(clampConcurrency(x)).toBe(want))

  it.each([
    [0, 60], [5, 10], [900, 500], [60, 60], ['', 60], [-1, 60], [10.9, 10], [499.99, 499],
  ])('clampPageSize(%j) = %i', (x, want) => expect(clampPageSize(x)).toBe(want))
})
