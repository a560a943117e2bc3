import { createRouter, createWebHistory } from 'vue-router'
import { authApi } from '../api/auth'
import { onSessionExpired } from '../api/client'
import { reloadedGuestTab, session } from '../stores/session'
import { pageTitle } from '../lib/product'

// The server answers index.html for every non-API path, so history mode works for deep links. Pages load with
// their route: the start and login pages never load the terminal emulator.
const workspacePage = () => import('../pages/workspace/WorkspacePage.vue')

export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes: [
    { path: '/', name: 'start', component: () => import('../pages/start/StartPage.vue') },
    { path: '/adminqel', name: 'login', component: () => import('../pages/login/LoginPage.vue') },
    { path: '/login', redirect: (to) => ({ path: '/adminqel', query: to.query }) },
    { path: '/workspace', name: 'workspace', component: workspacePage },
    // The charts' library loads with this page only.
    { path: '/monitor/:serverId', name: 'monitor', component: () => import('../pages/monitor/MonitorPage.vue') },
    { path: '/plugins/:serverId?', name: 'plugins', component: () => import('../pages/plugins/PluginsPage.vue') },
    { path: '/:pathMatch(.*)*', redirect: '/workspace' },
  ],
})

const OPEN_PATHS = new Set(['/', '/adminqel', '/login'])

// Any call refused for want of a login sends the page to the login, which returns here (tabs are kept).
onSessionExpired(() => {
  const here = router.currentRoute.value
  if (OPEN_PATHS.has(here.path) || session.guestActive) return
  void router.replace({ path: '/adminqel', query: { next: here.fullPath } })
})

router.beforeEach(async (to) => {
  if (OPEN_PATHS.has(to.path) || session.guestActive) return true
  // Fetch the page's code while the session is checked, not after.
  if (to.name === 'workspace') void workspacePage().catch(() => {})
  // A guest tab that was reloaded lost its token with the page.
  if (reloadedGuestTab()) return '/'
  try {
    await authApi.session()
    return true
  } catch {
    return { path: '/adminqel', query: { next: to.fullPath } }
  }
})

router.afterEach((to) => {
  document.title = pageTitle(to.name)
})
