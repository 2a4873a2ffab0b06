// The storyboard studio is offered only to the user names on this built-in list.
// The native side enforces the same list (CMake builds it into the program from this file).
import type { User } from './stores/auth'
import studioUsers from '../../film/studio_users.json'

export const DRAMA_USERS: readonly string[] = studioUsers

export function canUseDrama(user: User | null | undefined): boolean {
  const name = user?.name
  return typeof name === 'string' && DRAMA_USERS.includes(name)
}

/** Where a navigation to `path` really goes for this user. */
export function guardPath(path: string, user: User | null | undefined): string | null {
  return path === '/drama' && !canUseDrama(user) ? '/image' : null
}
