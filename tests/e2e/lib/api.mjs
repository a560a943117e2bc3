// A small client of hostdeck's HTTP API for test set-up: first-run password, login, inventory. It keeps
// the session cookie it is given and can hand it to a browser context.
//
// The server refuses requests whose Origin is not its own, so every request carries the server's own.
// hostdeck holds one login token per process: every login of the same instance yields the same cookie,
// and a logout ends it for every client (test logout on an instance of its own).

export class ApiError extends Error {
  constructor(method, path, status, body) {
    super(`${method} ${path}: ${status} ${typeof body === 'string' ? body : JSON.stringify(body)}`);
    this.status = status;
    this.body = body;
  }
}

export class Api {
  constructor(baseUrl) {
    this.base = baseUrl;
    this.cookies = new Map(); // name -> value
  }

  /** The raw exchange: {status, headers, body} with the body parsed as JSON when it is JSON. */
  async request(method, path, body, { headers = {} } = {}) {
    const h = { Origin: this.base, ...headers };
    if (this.cookies.size) h.Cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    if (body !== undefined) h['Content-Type'] = 'application/json';
    const res = await fetch(this.base + path, {
      method,
      headers: h,
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'manual',
    });
    const setCookies = res.headers.getSetCookie ? res.headers.getSetCookie() : [res.headers.get('set-cookie')].filter(Boolean);
    for (const c of setCookies) {
      const [pair, ...attrs] = c.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const expired = attrs.some((a) => /^\s*max-age=0\s*$/i.test(a));
      if (expired || value === '') this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
    const text = await res.text();
    let parsed = text;
    if ((res.headers.get('content-type') ?? '').includes('json')) {
      try {
        parsed = JSON.parse(text);
      } catch {
        // leave the text
      }
    }
    return { status: res.status, headers: res.headers, body: parsed };
  }

  /** The parsed answer of a 2xx exchange; anything else throws ApiError. */
  async call(method, path, body) {
    const r = await this.request(method, path, body);
    if (r.status < 200 || r.status > 299) throw new ApiError(method, path, r.status, r.body);
    return r.body;
  }

  get(path) {
    return this.call('GET', path);
  }
  post(path, body = {}) {
    return this.call('POST', path, body);
  }
  put(path, body = {}) {
    return this.call('PUT', path, body);
  }
  delete(path) {
    return this.call('DELETE', path);
  }

  /** First-run setup: sets the web password and logs in. */
  setup(password, setupCode) {
    return this.post('/api/setup', { password, setup_code: setupCode ?? '' });
  }
  login(password) {
    return this.post('/api/login', { password });
  }

  /** The created group record ({id, name, ...}). */
  createGroup(name) {
    return this.post('/api/groups', { name });
  }

  /**
   * Saves a server. `fields` are those of POST /api/servers; a rig (see rig.mjs) gives a password login
   * on its sshd: createServer(rig.serverPayload({name: 'web'})). Returns the created record.
   */
  createServer(fields) {
    return this.post('/api/servers', fields);
  }

  async servers() {
    return (await this.get('/api/servers')).servers;
  }

  /** The session cookies for Playwright's context.addCookies(). */
  browserCookies() {
    return [...this.cookies].map(([name, value]) => ({ name, value, url: this.base }));
  }
}
