import { describe, expect, it } from 'vitest'
import { DRAMA_USERS, guardPath } from './drama'

describe('storyboard route guard', () => {
  it.each([
    ['/drama', null, '/image'],
    ['/drama', { name: 'someone' }, '/image'],
    ['/drama', { name: DRAMA_USERS[0] }, null],
    ['/library', { name: 'someone' }, null],
    ['/image', null, null],
  ])('%s for %j goes to %j', (path, user, want) => expect(guardPath(path, user)).toBe(want))
})
