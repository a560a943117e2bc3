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
