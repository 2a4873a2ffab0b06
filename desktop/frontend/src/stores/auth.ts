// The signed-in account.
import { reactive } from 'vue'

export interface User {
  id?: string
  email?: string
  name?: string
  role?: string
  status?: string
  credits?: number
  checkin_today?: boolean
  checkin_streak?: number
}

export interface Session {
  user?: User | null
  credits?: number
}

export const auth = reactive({
  user: null as User | null,
  credits: 0,
  signedToday: false,
  streak: 0,
  ready: false,
  authed: false,
})

export function resetAuth(keepReady: boolean): void {
  auth.user = null
  auth.credits = 0
  auth.signedToday = false
  auth.streak = 0
  auth.authed = false
  auth.ready = keepReady ? auth.ready : false
}
