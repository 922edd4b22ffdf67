import { createApp } from 'vue'
import '@fontsource-variable/noto-sans-sc'
import './style.css'
import './policies.css'
import './connections.css'
import App from './App.vue'

createApp(App).mount('#app')
