// The storyboard studio is offered only to the user names on this built-in list.
import type { User } from './stores/auth'

export const DRAMA_USERS: readonly string[] = ['lumora_studio']

export function canUseDrama(user: User | null | undefined): boolean {
  const name = user?.name
  return typeof name === 'string' && DRAMA_USERS.includes(name)
}

/** Where a navigation to `path` really goes for this user. */
export function guardPath(path: string, user: User | null | undefined): string | null {
  return path === '/drama' && !canUseDrama(user) ? '/image' : null
}
