// Groups, saved servers and proxies, shared by the host list, the server form and the settings dialog.
import { reactive } from 'vue'
import { inventoryApi, type Group, type Proxy, type Server } from '../api/inventory'

export const inventory = reactive({
  groups: [] as Group[],
  servers: [] as Server[],
  proxies: [] as Proxy[],
  loaded: false,
})

export async function loadInventory(): Promise<void> {
  const [groups, servers, proxies] = await Promise.all([
    inventoryApi.groups(),
    inventoryApi.servers(),
    inventoryApi.proxies(),
  ])
  inventory.groups = groups
  inventory.servers = servers
  inventory.proxies = proxies
  inventory.loaded = true
}

export async function reloadServers(): Promise<void> {
  inventory.servers = await inventoryApi.servers()
}

export async function reloadGroups(): Promise<void> {
  inventory.groups = await inventoryApi.groups()
}

export async function reloadProxies(): Promise<void> {
  inventory.proxies = await inventoryApi.proxies()
}

// A request from elsewhere in the page (a terminal whose login was refused) to open a saved server's form;
// the host list, which owns the form, takes it.
export const serverEditRequest = reactive({ id: 0, seq: 0 })

export function requestServerEdit(id: number): void {
  serverEditRequest.id = id
  serverEditRequest.seq++
}
