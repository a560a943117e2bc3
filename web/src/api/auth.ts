import { api } from './client'

export interface SetupStatus {
  no_password: boolean
  setup_required: boolean
  // -serve before the first setup: the code printed on the console must come with the password.
  setup_code_required?: boolean
}

export const authApi = {
  session: () => api.get<{ ok: boolean }>('/api/session', { guest: null }),
  setupStatus: () => api.get<SetupStatus>('/api/setup/status', { guest: null }),
  setup: (password: string, setupCode = '') =>
    api.post('/api/setup', { password, setup_code: setupCode }, { guest: null }),
  login: (password: string) => api.post('/api/login', { password }, { guest: null }),
  logout: () => api.post('/api/logout', {}, { guest: null }),
  // Desktop window: a one-time address that opens the workspace in the person's own browser.
  browserLink: () => api.post<{ url: string; expires_in: number }>('/api/desktop/browser-link', {}, { guest: null }),
}

export interface QuickRequest {
  hostname: string
  username: string
  port: number
  auth_type?: 'key'
  key?: string
  password?: string
  // try the login before the session is made (its failure is the answer)
  check?: boolean
}

export const quickApi = {
  guestSession: (req: QuickRequest) => api.post<{ token: string }>('/api/guest/session', req, { guest: null }),
  adminQuick: (req: QuickRequest) => api.post<{ token: string }>('/api/admin/quick', req, { guest: null }),
}
