// Hash routes and their top-bar labels.
import type { Component } from 'vue'
import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import { guardPath } from './drama'
import { auth } from './stores/auth'
import EmptyView from './views/EmptyView.vue'
import GeneratorView from './views/GeneratorView.vue'
import LibraryView from './views/LibraryView.vue'
import TemplatesView from './views/TemplatesView.vue'
import DramaView from './views/DramaView.vue'
import SettingsView from './views/SettingsView.vue'

export interface NavItem {
  path: string
  label: string // rail label
  title: string // top-bar title
  icon: string
}

export const NAV: readonly NavItem[] = [
  { path: '/image', label: '生图', title: '生图', icon: 'image' },
  { path: '/templates', label: '套图', title: '套图模板', icon: 'grid' },
  { path: '/video', label: '视频', title: '视频生成', icon: 'video' },
  { path: '/drama', label: '短剧', title: '短剧', icon: 'film' },
  { path: '/library', label: '素材', title: '素材库', icon: 'folder' },
]
export const SETTINGS_NAV: NavItem = { path: '/settings', label: '设置', title: '设置', icon: 'settings' }

export function routeTitle(path: string): string {
  return [...NAV, SETTINGS_NAV].find((n) => n.path === path)?.title ?? ''
}

const VIEWS: Record<string, Component> = { '/library': LibraryView, '/templates': TemplatesView, '/drama': DramaView }

// A route whose view has not been built yet shows an empty main area.
const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/image' },
  ...NAV.map((n): RouteRecordRaw => {
    if (n.path === '/image' || n.path === '/video') return { path: n.path, component: GeneratorView, props: { kind: n.path.slice(1) } }
    return { path: n.path, component: VIEWS[n.path] ?? EmptyView }
  }),
  { path: '/settings', component: SettingsView },
  { path: '/:rest(.*)*', redirect: '/image' },
]

export function makeRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  // Until the session is known (a reload restores it) the frame is not drawn, so the address is
  // kept; App sends a user who may not see it on once the user is known.
  router.beforeEach((to) => (auth.ready ? (guardPath(to.path, auth.user) ?? true) : true))
  return router
}
