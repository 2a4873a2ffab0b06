import { createApp } from 'vue'
import App from './App.vue'
import { makeRouter } from './routes'
import './style.css'

createApp(App).use(makeRouter()).mount('#app')
