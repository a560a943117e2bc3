import { createRouter, createWebHistory } from 'vue-router'
import PlaceholderView from '../views/PlaceholderView.vue'

// The server answers index.html for every non-API path, so history mode
// works for deep links. Until the real screens exist, every path lands on
// the placeholder.
export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes: [{ path: '/:pathMatch(.*)*', name: 'placeholder', component: PlaceholderView }],
})
