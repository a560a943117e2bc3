import { api } from './client'

export interface GeneralSettings {
  ai_api_key: string
  ai_base_url: string
  ai_model: string
  current_version: string
  editor_text_extensions: string
  monitor_interval: string
  monitor_page_interval: string
  process_interval: string
  terminal_prefs: string
  web_no_password: string
}

export interface UISettings {
  theme: 'dark' | 'light'
  custom_theme: Record<string, unknown> | null
  background_settings: Record<string, unknown> | null
}

const noGuest = { guest: null }

export const settingsApi = {
  get: () => api.get<GeneralSettings>('/api/settings', noGuest),
  save: (values: Record<string, string>) => api.put('/api/settings', values, noGuest),
  ui: () => api.get<UISettings>('/api/ui/settings', noGuest),
  saveUI: (s: UISettings) => api.put('/api/ui/settings', s, noGuest),
  uploadBackground: (file: File) => {
    const form = new FormData()
    form.append('image', file, file.name)
    return api.upload<{ url: string }>('/api/ui/background', form, noGuest)
  },
  deleteBackground: (url: string) => api.del(url, noGuest),
}
