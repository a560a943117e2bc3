// The bridge every plugin page loads from /api/plugins/bridge.js: one global, window.QELMAR, through which
// the page reaches the servers over the local API.
//
// A plugin page runs sandboxed in an opaque origin, so it cannot call the API itself: every call goes to the
// workspace page that embeds the frame as a postMessage, and that page's relay (web/src/lib/plugin-relay.ts)
// makes it, when it is one of the calls below for the frame's own server and plugin session, and sends the
// answer back: its head, its body in pieces, its end. The interactive terminal's WebSocket is relayed the
// same way, event by event.
//
// The interface opens a plugin page in a frame with the query parameters "server_id" (the server the page
// works on), "session_id" (the plugin session that runs its commands) and "guest" (the token of a guest
// connection). Every call returns a promise; a failed answer rejects with an Error whose message is the
// server's own "error" text, else the answer's status text, and whose "status" is the HTTP status.
//
// A plain script on purpose: the server sends this file as it is, and plugin pages load it with a <script>
// tag, so it keeps to ES2019 and touches nothing but the one global.
(function () {
  'use strict';

  var query = new URLSearchParams(location.search);
  var guest = query.get('guest') || '';
  var sessionId = query.get('session_id') || '';

  var MiB = 1024 * 1024;
  var NO_SERVER = '没有当前主机';
  var CANCELLED = '已取消';

  // ---- URLs ----

  // The guest token goes on every URL, so calls made for a guest connection reach that connection.
  function withGuest(url) {
    if (!guest) return url;
    return url + (url.indexOf('?') < 0 ? '?' : '&') + 'guest=' + encodeURIComponent(guest);
  }

  function given(value) {
    return value !== undefined && value !== null && value !== '';
  }

  // path + "?a=1&b=2", leaving out parameters without a value.
  function withQuery(path, params) {
    var search = new URLSearchParams();
    Object.keys(params).forEach(function (key) {
      if (given(params[key])) search.append(key, String(params[key]));
    });
    var text = search.toString();
    return text ? path + '?' + text : path;
  }

  function segment(value) {
    return encodeURIComponent(String(value));
  }

  // The server id a call is about: the one passed, else the page's current server.
  function serverId(id) {
    if (given(id)) return segment(id);
    if (given(bridge.currentServerId)) return segment(bridge.currentServerId);
    throw new Error(NO_SERVER);
  }

  // Per-server endpoints: a guest connection has its own routes, which need no server id.
  function serverPath(id, suffix) {
    return guest ? '/api/guest' + suffix : '/api/servers/' + serverId(id) + suffix;
  }

  function filePath(id, suffix) {
    return guest ? '/api/sftp/0' + suffix : '/api/sftp/' + serverId(id) + suffix;
  }

  function socketURL(path) {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + location.host + withGuest(path);
  }

  // The server id of the page, as a number; null when the page has none.
  function pageServerId() {
    var raw = (query.get('server_id') || '').trim();
    return /^\d+$/.test(raw) ? Number(raw) : null;
  }

  // ---- the relay ----

  // Messages go to the embedding page only: it is served from the host this page was loaded from.
  var relayOrigin = location.protocol + '//' + location.host;
  var relayed = {};
  var lastRelayId = 0;

  // A page opened on its own has no workspace around it, and so no way to the API.
  var NO_RELAY = 'plugin page is not inside the workspace';
  function framed() {
    return !!window.parent && window.parent !== window;
  }

  function toRelay(message, transfer) {
    message.qelmar = 'relay';
    window.parent.postMessage(message, relayOrigin, transfer || []);
  }

  window.addEventListener('message', function (event) {
    var m = event.data;
    if (event.source !== window.parent || !m || m.qelmar !== 'relay' || !relayed[m.id]) return;
    relayed[m.id](m);
  });

  function abortError() {
    return new DOMException('The operation was aborted.', 'AbortError');
  }

  // Statuses whose answer cannot have a body.
  function nullBody(status) {
    return status === 101 || status === 204 || status === 205 || status === 304;
  }

  // A request body as it can travel in a message: text as it is, a form as its fields (bytes stay Blobs).
  function relayBody(body) {
    if (body === undefined || body === null || typeof body === 'string') return body === undefined ? null : body;
    if (typeof body.entries === 'function' && typeof body.append === 'function') {
      var fields = [];
      var it = body.entries();
      for (var step = it.next(); !step.done; step = it.next()) {
        var value = step.value[1];
        fields.push(typeof value === 'string' ? [step.value[0], value] : [step.value[0], value, value.name || 'blob']);
      }
      return { form: fields };
    }
    return String(body);
  }

  // fetch() through the relay: resolves with a Response whose body streams in as the relay reads it.
  function relayFetch(url, init) {
    init = init || {};
    var signal = init.signal;
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) return reject(abortError());
      if (!framed()) return reject(new TypeError(NO_RELAY));
      var id = ++lastRelayId;
      var body = null;
      var answered = false;
      function fail(error) {
        if (!relayed[id]) return;
        delete relayed[id];
        if (!answered) reject(error);
        else if (body)
          try {
            body.error(error);
          } catch (e) {
            // the reader already let go
          }
      }
      relayed[id] = function (m) {
        if (m.kind === 'head') {
          answered = true;
          var stream = nullBody(m.status)
            ? null
            : new ReadableStream({
                start: function (controller) {
                  body = controller;
                },
                cancel: function () {
                  if (!relayed[id]) return;
                  delete relayed[id];
                  toRelay({ kind: 'abort', id: id });
                },
              });
          resolve(new Response(stream, { status: m.status, statusText: m.statusText, headers: m.headers }));
        } else if (m.kind === 'chunk') {
          if (body) body.enqueue(new Uint8Array(m.data));
        } else if (m.kind === 'end') {
          delete relayed[id];
          if (body) body.close();
        } else if (m.kind === 'fail') {
          fail(m.name === 'AbortError' ? abortError() : new TypeError(m.message || 'Failed to fetch'));
        }
      };
      if (signal)
        signal.addEventListener('abort', function () {
          if (!relayed[id]) return;
          toRelay({ kind: 'abort', id: id });
          fail(abortError());
        });
      var headers = {};
      var given = init.headers || {};
      Object.keys(given).forEach(function (key) {
        headers[key] = String(given[key]);
      });
      toRelay({
        kind: 'fetch',
        id: id,
        method: init.method || 'GET',
        url: url,
        headers: headers,
        body: relayBody(init.body),
      });
    });
  }

  // A WebSocket through the relay, with the members the interactive terminal uses.
  function RelaySocket(url) {
    var socket = this;
    var id = ++lastRelayId;
    socket.url = url;
    socket.readyState = 0;
    socket.binaryType = 'arraybuffer';
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    relayed[id] = function (m) {
      if (m.kind !== 'ws-event') return;
      if (m.type === 'open') {
        if (socket.readyState !== 0) return;
        socket.readyState = 1;
        if (socket.onopen) socket.onopen({});
      } else if (m.type === 'message') {
        if (socket.onmessage) socket.onmessage({ data: m.data });
      } else if (m.type === 'error') {
        if (socket.onerror) socket.onerror({});
      } else if (m.type === 'close') {
        delete relayed[id];
        socket.readyState = 3;
        if (socket.onclose) socket.onclose({ code: m.code, reason: m.reason });
      }
    };
    socket.send = function (data) {
      if (socket.readyState !== 1) throw new DOMException('the socket is not open', 'InvalidStateError');
      toRelay({ kind: 'ws-send', id: id, data: data });
    };
    socket.close = function () {
      if (socket.readyState >= 2) return;
      socket.readyState = 2;
      toRelay({ kind: 'ws-close', id: id });
    };
    if (framed()) toRelay({ kind: 'ws-open', id: id, url: url });
    else
      Promise.resolve().then(function () {
        relayed[id]({ kind: 'ws-event', type: 'error' });
        relayed[id]({ kind: 'ws-event', type: 'close' });
      });
  }

  // ---- answers ----

  function parseJSON(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  function failure(response, text) {
    var body = parseJSON(text);
    var message = body && typeof body.error === 'string' && body.error ? body.error : response.statusText;
    var error = new Error(message || 'HTTP ' + response.status);
    error.status = response.status;
    return error;
  }

  // Calls the API and hands back the response when its status is 2xx; otherwise rejects by the error rule.
  function call(method, path, init) {
    var options = Object.assign({ method: method }, init);
    return relayFetch(withGuest(path), options).then(function (response) {
      if (response.status >= 200 && response.status <= 299) return response;
      return response.text().then(
        function (text) {
          throw failure(response, text);
        },
        function () {
          throw failure(response, '');
        }
      );
    });
  }

  function jsonInit(body, options) {
    var headers = Object.assign({}, options && options.headers);
    var init = { headers: headers, signal: options && options.signal };
    if (body !== undefined && body !== null) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return init;
  }

  // A successful answer decoded: null when empty; an answer that is not JSON comes back as its text.
  function decoded(response) {
    return response.text().then(function (text) {
      if (text === '') return null;
      var value = parseJSON(text);
      return value === undefined ? text : value;
    });
  }

  // The generic call: the body goes out as JSON, the answer comes back decoded.
  function request(method, path, body, options) {
    return call(method, path, jsonInit(body, options)).then(decoded);
  }

  function get(path) {
    return request('GET', path);
  }

  function post(path, body) {
    return request('POST', path, body === undefined ? {} : body);
  }

  // Each member builds its path inside the promise, so "no current server" rejects like any other failure.
  function later(build) {
    return Promise.resolve().then(build);
  }

  // ---- time-outs and sizes ----

  // A time-out in whole seconds: a positive number rounded down; anything else is 0 (the server's default).
  function wholeSeconds(value) {
    var n = Number(value);
    return isFinite(n) && n > 0 ? Math.floor(n) : 0;
  }

  // A terminal size: "columns" or "rows" must be a positive integer.
  function dimension(value, name) {
    if (!Number.isInteger(value) || value <= 0) throw new TypeError(name + ' must be a positive integer');
    return value;
  }

  function chunkSize(value) {
    var n = Number(value);
    if (!isFinite(n) || n <= 0) return MiB;
    return Math.min(16 * MiB, Math.max(MiB, Math.floor(n)));
  }

  function isBlob(data) {
    return !!data && typeof data.slice === 'function' && typeof data.size === 'number';
  }

  // An ArrayBuffer, a view on one, or a Blob (told apart without instanceof, so that bytes made in another
  // frame count too).
  function isBytes(data) {
    return Object.prototype.toString.call(data) === '[object ArrayBuffer]' || ArrayBuffer.isView(data) || isBlob(data);
  }

  function asBlob(data) {
    return isBlob(data) ? data : new Blob([data]);
  }

  // An abort controller that also follows the caller's own signal, when one is given.
  function controllerFor(signal) {
    var controller = new AbortController();
    if (signal) {
      if (signal.aborted) controller.abort();
      else
        signal.addEventListener('abort', function () {
          controller.abort();
        });
    }
    return controller;
  }

  // ---- streams ----

  // UTF-8 text from bytes that arrive in pieces; a character cut between two pieces comes out whole.
  function utf8Stream() {
    var decoder = new TextDecoder('utf-8');
    return {
      push: function (bytes) {
        return decoder.decode(bytes, { stream: true });
      },
      end: function () {
        return decoder.decode();
      },
    };
  }

  // Server-sent events from bytes in pieces: "event:" names the event, "data:" lines (joined with line
  // feeds) carry its payload, a blank line ends it, lines starting with ":" are comments. An event the
  // stream leaves unfinished is dropped.
  function eventParser(onEvent) {
    var text = utf8Stream();
    var buffer = '';
    var name = '';
    var data = [];

    function takeLine(line) {
      if (line === '') {
        if (data.length > 0 || name) onEvent({ event: name || 'message', data: data.join('\n') });
        name = '';
        data = [];
        return;
      }
      if (line.charAt(0) === ':') return;
      var colon = line.indexOf(':');
      var field = colon < 0 ? line : line.slice(0, colon);
      var value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.charAt(0) === ' ') value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }

    function takeLines() {
      var start = 0;
      var end;
      while ((end = buffer.indexOf('\n', start)) >= 0) {
        var line = buffer.slice(start, end);
        if (line.charAt(line.length - 1) === '\r') line = line.slice(0, -1);
        start = end + 1;
        takeLine(line);
      }
      buffer = buffer.slice(start);
    }

    return {
      push: function (bytes) {
        buffer += text.push(bytes);
        takeLines();
      },
      end: function () {
        buffer += text.end();
        takeLines();
      },
    };
  }

  async function readEvents(response, onEvent) {
    var parser = eventParser(onEvent);
    if (!response.body) {
      parser.push(new Uint8Array(await response.arrayBuffer()));
      parser.end();
      return;
    }
    var reader = response.body.getReader();
    for (;;) {
      var part = await reader.read();
      if (part.done) break;
      parser.push(part.value);
    }
    parser.end();
  }

  // An event's payload is a JSON value (the server quotes output as a JSON string); anything else is
  // passed on as it came.
  function eventData(text) {
    var value = parseJSON(text);
    return value === undefined ? text : value;
  }

  // ---- commands ----

  function execBody(command, timeoutSeconds) {
    return { session_id: sessionId, command: command, timeout_seconds: wholeSeconds(timeoutSeconds) };
  }

  // Runs a command on the page's plugin session while its output streams in: onChunk(data, event) is
  // called for each event ("start" with the command, "line" with output, then "done" or "error").
  function runStream(command, onChunk, timeoutSeconds) {
    var controller = new AbortController();
    var init = jsonInit(execBody(command, timeoutSeconds), { signal: controller.signal });
    var promise = call('POST', '/api/plugins/exec-stream', init).then(function (response) {
      return readEvents(response, function (event) {
        if (onChunk) onChunk(eventData(event.data), event.event);
      });
    });
    return {
      promise: promise,
      abort: function () {
        controller.abort();
      },
    };
  }

  // Text typed into the terminal goes out as its UTF-8 bytes: the server reads some text messages as
  // control messages, so a binary message is the only way input reaches the terminal exactly as given.
  function terminalInput(data) {
    if (isBytes(data)) return data;
    return new TextEncoder().encode(String(data));
  }

  // One command in a pseudo-terminal over a WebSocket. Output reaches handlers.onOutput as text; the
  // promise settles with the exit message, with {reason: "aborted"} after abort(), or fails.
  function runInteractive(command, handlers, options) {
    handlers = handlers || {};
    options = options || {};
    var cols = dimension(given(options.cols) ? options.cols : 80, 'columns');
    var rows = dimension(given(options.rows) ? options.rows : 24, 'rows');
    var timeout = options.timeoutSeconds !== undefined ? options.timeoutSeconds : options.timeout_seconds;

    var socket = new RelaySocket(socketURL('/ws/plugins/interactive'));
    socket.binaryType = 'arraybuffer';
    var output = utf8Stream();
    var opened = false;
    var ended = false;
    var queued = [];
    var size = null;
    var settle;
    var promise = new Promise(function (resolve, reject) {
      settle = function (error, value) {
        if (error) reject(new Error(error));
        else resolve(value);
      };
    });

    function finish(error, value) {
      if (ended) return;
      ended = true;
      queued = [];
      if (socket.readyState === 0 || socket.readyState === 1) socket.close();
      settle(error, value);
    }

    function showOutput(text) {
      if (text && handlers.onOutput) handlers.onOutput(text);
    }

    socket.onopen = function () {
      if (ended) return;
      opened = true;
      socket.send(
        JSON.stringify({
          type: 'start',
          session_id: sessionId,
          command: command,
          timeout_seconds: wholeSeconds(timeout),
          cols: cols,
          rows: rows,
        })
      );
      queued.forEach(function (message) {
        socket.send(message);
      });
      queued = [];
      if (size) socket.send(JSON.stringify(size));
      size = null;
    };

    socket.onmessage = function (event) {
      if (ended) return;
      if (typeof event.data !== 'string') {
        showOutput(output.push(event.data));
        return;
      }
      var message = parseJSON(event.data);
      if (message === undefined) return finish('invalid interactive websocket message');
      var type = message && message.type;
      if (type === 'exit') {
        showOutput(output.end());
        if (handlers.onExit) handlers.onExit(message);
        return finish(null, message);
      }
      if (type === 'error') return finish(String(message.error || 'interactive terminal failed'));
      finish('unexpected interactive websocket message');
    };

    socket.onerror = function () {
      finish('interactive websocket failed');
    };

    socket.onclose = function () {
      finish('interactive websocket closed unexpectedly');
    };

    return {
      promise: promise,
      write: function (data) {
        if (ended) return;
        var message = terminalInput(data);
        if (opened) socket.send(message);
        else queued.push(message);
      },
      resize: function (newCols, newRows) {
        var message = { type: 'resize', cols: dimension(newCols, 'columns'), rows: dimension(newRows, 'rows') };
        if (ended) return;
        if (opened) socket.send(JSON.stringify(message));
        else size = message;
      },
      abort: function () {
        finish(null, { reason: 'aborted' });
      },
    };
  }

  // ---- files ----

  // The whole file as a Blob, read piece by piece so that onProgress(received, total) can follow it; total
  // is the answer's Content-Length, 0 when it has none.
  function download(id, path, options) {
    options = options || {};
    var controller = controllerFor(options.signal);
    var promise = later(function () {
      return call('GET', withQuery(filePath(id, '/download'), { path: path }), { signal: controller.signal });
    }).then(async function (response) {
      var type = response.headers.get('Content-Type') || '';
      if (!response.body) return new Blob([await response.arrayBuffer()], { type: type });
      var total = Number(response.headers.get('Content-Length')) || 0;
      var reader = response.body.getReader();
      var parts = [];
      var received = 0;
      for (;;) {
        var part = await reader.read();
        if (part.done) break;
        parts.push(part.value);
        received += part.value.length;
        if (options.onProgress) options.onProgress(received, total);
      }
      return new Blob(parts, { type: type });
    });
    return {
      promise: promise,
      abort: function () {
        controller.abort();
      },
    };
  }

  // A whole upload: start, the pieces in order, commit. Until the commit is sent, a failure or abort()
  // cancels the upload on the server; once it is sent the file is being written, and abort() no longer
  // stops it.
  function upload(id, path, file, options) {
    options = options || {};
    var controller = controllerFor(options.signal);
    var signal = controller.signal;
    var data = asBlob(file);
    var step = chunkSize(options.chunkSize);

    async function run() {
      if (signal.aborted) throw new Error(CANCELLED);
      var total = data.size;
      var uploadId = (await sftp.uploadStart(id, path, total)).upload_id;
      try {
        for (var offset = 0; offset < total; ) {
          if (signal.aborted) throw new Error(CANCELLED);
          var piece = data.slice(offset, Math.min(offset + step, total));
          await sftp.uploadChunk(id, uploadId, offset, piece, { signal: signal });
          offset += piece.size;
          if (options.onProgress) options.onProgress(offset, total);
        }
        if (signal.aborted) throw new Error(CANCELLED);
      } catch (error) {
        await sftp.uploadCancel(id, uploadId).catch(function () {});
        throw signal.aborted ? new Error(CANCELLED) : error;
      }
      return sftp.uploadCommit(id, uploadId);
    }

    return {
      promise: run(),
      abort: function () {
        controller.abort();
      },
    };
  }

  var sftp = {
    list: function (id, path) {
      return later(function () {
        return get(withQuery(filePath(id, '/list'), { path: path || '/' }));
      });
    },
    // The file's content as text.
    read: function (id, path) {
      return later(function () {
        return call('GET', withQuery(filePath(id, '/read'), { path: path }));
      }).then(function (response) {
        return response.text();
      });
    },
    write: function (id, path, content, options) {
      options = options || {};
      return later(function () {
        return post(filePath(id, '/write'), {
          path: path,
          content: content,
          encoding: options.encoding || 'utf-8',
          bom: !!options.bom,
        });
      });
    },
    mkdir: function (id, path) {
      return later(function () {
        return post(filePath(id, '/mkdir'), { path: path });
      });
    },
    rename: function (id, oldPath, newPath) {
      return later(function () {
        return post(filePath(id, '/rename'), { old_path: oldPath, new_path: newPath });
      });
    },
    remove: function (id, path) {
      return later(function () {
        return post(filePath(id, '/remove'), { path: path });
      });
    },
    chmod: function (id, path, mode) {
      return later(function () {
        return post(filePath(id, '/chmod'), { path: path, mode: mode });
      });
    },
    copy: function (id, src, dst, overwrite) {
      return later(function () {
        return post(filePath(id, '/copy'), { src: src, dst: dst, overwrite: !!overwrite });
      });
    },
    move: function (id, src, dst, overwrite) {
      return later(function () {
        return post(filePath(id, '/move'), { src: src, dst: dst, overwrite: !!overwrite });
      });
    },
    download: download,
    uploadStart: function (id, path, size) {
      return later(function () {
        return post(filePath(id, '/upload/start'), { path: path, size: size });
      });
    },
    uploadChunk: function (id, uploadId, offset, chunk, options) {
      return later(function () {
        var form = new FormData();
        form.append('upload_id', uploadId);
        form.append('offset', String(offset));
        form.append('file', asBlob(chunk), 'chunk');
        return call('POST', filePath(id, '/upload/chunk'), { body: form, signal: options && options.signal });
      }).then(decoded);
    },
    uploadCommit: function (id, uploadId) {
      return later(function () {
        return post(filePath(id, '/upload/commit'), { upload_id: uploadId });
      });
    },
    uploadCancel: function (id, uploadId) {
      return later(function () {
        return post(filePath(id, '/upload/cancel'), { upload_id: uploadId });
      });
    },
    upload: upload,
  };

  // ---- the global ----

  // A GET of a per-server endpoint, for the members that are nothing more.
  function serverGet(suffix) {
    return function (id) {
      return later(function () {
        return get(serverPath(id, suffix));
      });
    };
  }

  function serverPost(suffix) {
    return function (id) {
      return later(function () {
        return post(serverPath(id, suffix));
      });
    };
  }

  var bridge = {
    currentServerId: pageServerId(),
    request: function (method, path, body, options) {
      return later(function () {
        return request(method, path, body, options);
      });
    },
    servers: {
      list: function () {
        return get('/api/servers');
      },
      // Without an id, the page's current server.
      get: function (id) {
        return later(function () {
          return get('/api/servers/' + serverId(id));
        });
      },
    },
    monitor: {
      get: serverGet('/monitor'),
      history: serverGet('/monitor/history'),
    },
    processes: {
      list: function (id, limit, search) {
        return later(function () {
          return get(withQuery(serverPath(id, '/processes'), { limit: given(limit) ? limit : 100, search: search }));
        });
      },
      detail: function (id, pid) {
        return later(function () {
          return get(serverPath(id, '/processes/' + segment(pid)));
        });
      },
      kill: function (id, pid, signal) {
        return later(function () {
          return post(serverPath(id, '/processes/' + segment(pid) + '/kill'), { signal: signal || 'TERM' });
        });
      },
    },
    command: {
      // Runs a command on the page's plugin session, which decides the server; resolves with
      // {output, error}.
      run: function (_serverId, command, timeoutSeconds) {
        return post('/api/plugins/exec', execBody(command, timeoutSeconds));
      },
      batch: function (serverIds, command) {
        return post('/api/servers/batch-run-command', { server_ids: serverIds, command: command });
      },
      runStream: runStream,
      runInteractive: runInteractive,
    },
    services: {
      list: serverGet('/services'),
      action: function (id, name, action) {
        return later(function () {
          return post(serverPath(id, '/services/' + segment(name) + '/action'), { action: action });
        });
      },
      status: function (id, name) {
        return later(function () {
          return get(serverPath(id, '/services/' + segment(name) + '/status'));
        });
      },
      logs: function (id, name, tail) {
        return later(function () {
          var path = serverPath(id, '/services/' + segment(name) + '/logs');
          return get(withQuery(path, { tail: given(tail) ? tail : 200 }));
        });
      },
    },
    firewall: {
      rules: serverGet('/firewall'),
      install: serverPost('/firewall/install'),
      start: serverPost('/firewall/start'),
      stop: serverPost('/firewall/stop'),
    },
    docker: {
      list: serverGet('/docker/containers'),
      images: serverGet('/docker/images'),
      networks: serverGet('/docker/networks'),
    },
    // One listing holds the disks, their mounts and their partitions; the three names read the same.
    disks: {
      status: serverGet('/disks'),
      mounts: serverGet('/disks'),
      partitions: serverGet('/disks'),
    },
    sftp: sftp,
    crontab: {
      list: serverGet('/crontab'),
      append: function (id, line) {
        return later(function () {
          return post(serverPath(id, '/crontab'), { line: line });
        });
      },
      replace: function (id, index, line) {
        return later(function () {
          return request('PUT', serverPath(id, '/crontab/' + segment(index)), { line: line });
        });
      },
      remove: function (id, index) {
        return later(function () {
          return request('DELETE', serverPath(id, '/crontab/' + segment(index)));
        });
      },
    },
    quickCommands: {
      list: function () {
        return get('/api/quick-commands');
      },
    },
  };

  window.QELMAR = bridge;
})();
