// Shared page operations around the account and the settings record.
import { bridge, errorText } from './bridge'
import { clampConcurrency, clampPageSize } from './clamps'
import { dropModelCache } from './catalog'
import { removeKey } from './storage'
import { auth, resetAuth, type Session, type User } from './stores/auth'
import { overlays } from './stores/overlays'
import { activeTaskCount, clearTasks, QUEUE_SNAPSHOT_KEY } from './stores/queue'
import { settings, settingsState, type SettingsView } from './stores/settings'
import { applyAccent, applyTheme, showToast, ui } from './stores/ui'
import type { LibItem } from './library'

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined)

/** Fills `auth` from a session without reloading the settings (start-up uses this directly). */
export function fillSession(session: Session): void {
  const user: User | null = session.user ?? null
  auth.user = user
  auth.credits = num(session.credits) ?? num(user?.credits) ?? 0
  auth.signedToday = user?.checkin_today === true
  auth.streak = num(user?.checkin_streak) ?? 0
  auth.authed = true
}

export async function adoptSession(session: Session): Promise<void> {
  fillSession(session)
  await loadSettings()
}

export async function loadSettings(): Promise<void> {
  const rec = (await bridge.call('GetSettings')) as Partial<SettingsView> | null | undefined
  if (!rec || typeof rec !== 'object') return
  Object.assign(settings, rec)
  settings.concurrency = clampConcurrency(settings.concurrency)
  settingsState.loaded = true
  if (rec.theme) applyTheme(rec.theme)
  if (rec.accent) applyAccent(rec.accent)
  if (rec.configUnreadable === true) showToast('配置文件读不出来，已暂用默认设置（原文件没动）', 'warn')
}

/**
 * Sends the settings to the program. Returns false without sending anything while the
 * settings have not been read yet.
 */
export async function persistSettings(): Promise<boolean> {
  if (!settingsState.loaded || bridge.preview) return false
  await bridge.call('SaveSettings', {
    downloadDir: String(settings.downloadDir ?? ''),
    concurrency: clampConcurrency(settings.concurrency),
    autoRetry: settings.autoRetry === true,
    autoSave: settings.autoSave === true,
    notifyOnDone: settings.notifyOnDone === true,
    writeRecipe: settings.writeRecipe !== false,
    pageSize: clampPageSize(settings.pageSize),
    theme: ui.theme,
    accent: ui.accent,
    configUnreadable: settings.configUnreadable === true,
  })
  dropModelCache()
  return true
}

export async function refreshBalance(): Promise<void> {
  try {
    const v = await bridge.call('Balance')
    if (typeof v === 'number' && Number.isFinite(v)) auth.credits = v
  } catch {
    /* a failed refresh keeps the shown balance */
  }
}

export interface CheckinResult {
  already?: boolean
  awarded?: number
  streak?: number
  credits?: number
}

export async function checkIn(): Promise<CheckinResult> {
  const res = ((await bridge.call('Checkin')) ?? {}) as CheckinResult
  auth.signedToday = true
  if (num(res.streak)) auth.streak = res.streak!
  if (num(res.credits) !== undefined) auth.credits = res.credits!
  return res
}

export async function signOut(): Promise<void> {
  await bridge.call('Logout')
  resetAuth(true)
  clearTasks()
  removeKey(QUEUE_SNAPSHOT_KEY)
}

/** Signs out with the toast that says so; a failed `Logout` changes nothing and says why. */
export async function signOutWithNotice(): Promise<void> {
  try {
    await signOut()
  } catch (e) {
    showToast(errorText(e, '退出失败'), 'warn')
    return
  }
  showToast('已退出登录', 'info')
}

/**
 * Signing out empties the task list, so a stray click must not throw a running batch away: with
 * tasks running or queued the page asks first; with none it signs out at once.
 */
export function requestSignOut(): void {
  if (activeTaskCount.value > 0) overlays.signOutAsk = true
  else void signOutWithNotice()
}

export async function copyResult(item: Pick<LibItem, 'savedPath' | 'kind'>): Promise<void> {
  if (!item.savedPath) {
    showToast('这条是云端记录，本机没有文件', 'warn')
    return
  }
  try {
    await bridge.call('CopyToClipboard', item.savedPath)
    showToast(item.kind === 'video' ? '视频已复制，可直接粘贴' : '图片已复制，可直接粘贴', 'ok')
  } catch (e) {
    showToast(errorText(e, '复制失败'), 'warn')
  }
}
