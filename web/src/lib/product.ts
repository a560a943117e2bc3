// The product's one name: the window title, every page title (after the page's own name) and the brand.
export const PRODUCT_NAME = 'Tavorin-QELMAR-AI运维助手'

const PAGE_NAMES: Record<string, string> = {
  start: '快速连接',
  login: '登录',
  workspace: '终端',
  monitor: '服务器监控',
  plugins: '插件',
}

export function pageTitle(routeName: unknown): string {
  const page = typeof routeName === 'string' ? PAGE_NAMES[routeName] : undefined
  return page ? `${page} - ${PRODUCT_NAME}` : PRODUCT_NAME
}
