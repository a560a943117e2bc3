import { apiFetch } from './client'

export interface UpdateInfo {
  current_version: string
  latest_version: string
  update_available: boolean
  // the product's download page
  download_url?: string
}

export function getUpdateInfo(): Promise<UpdateInfo> {
  return apiFetch<UpdateInfo>('/api/update')
}
