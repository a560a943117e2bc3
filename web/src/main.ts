import { createApp } from 'vue'
import App from './App.vue'
import { routeCopyEventsToNative } from './lib/copy'
import { router } from './router'
import { loadAppearance } from './stores/theme'
import './style.css'

routeCopyEventsToNative()
void loadAppearance()
createApp(App).use(router).mount('#app')
