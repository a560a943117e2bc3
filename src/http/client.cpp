/*
 * Runs one HTTP request to its end on the calling thread through a libcurl easy handle. fetch
 * keeps a Transfer on its stack and hands its address to the callbacks, which libcurl calls from
 * inside curl_easy_perform to open sockets, collect headers, take body bytes and poll for
 * cancellation. The flags they leave there let fetch tell a deliberate stop from a failure and
 * pick the error kind.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "base/strings.h"

namespace hostdeck::http {
namespace {

// Lives for one fetch, which fills it by position, so the order of the fields matters. ctx may be
// null.
struct Transfer {
  ClientResponse resp;
  size_t maxBody;
  const Context* ctx;
  const ClientRequest* req;
  CURL* curl = nullptr;
  bool refused = false;  // allowAddress turned an address down
};

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->allowAddress && !t->req->allowAddress(&address->addr)) {
    t->refused = true;
    // libcurl takes a bad socket as a failed connect and moves on to the host's next address, if
    // there is one.
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection from leaking into programs the process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t onBody(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->onBody) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->req->onBody(static_cast<int>(status), std::string_view(ptr, len))) return len;
    t->resp.stopped = true;
    return 0;  // stops the transfer
  }
  // Cannot wrap, because the body never grows past maxBody. With a cap of 10 and 8 bytes held, a
  // piece of 5 adds 2 and sets truncated; a piece of 2 fits exactly and does not.
  size_t room = t->maxBody - t->resp.body.size();
  if (len > room) {
    t->resp.body.append(ptr, room);
    t->resp.truncated = true;
    return 0;  // stops the transfer
  }
  t->resp.body.append(ptr, len);
  return len;
}

size_t onHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new response (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon keeps later ones in the value. Repeated headers stay separate
    // entries, in order of arrival.
    t->resp.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Non-zero makes perform return CURLE_ABORTED_BY_CALLBACK, which fetch turns into the context's
  // own error.
  return t->ctx != nullptr && t->ctx->done() ? 1 : 0;
}

}  // namespace

Result<ClientResponse> fetch(const ClientRequest& req, const Context* ctx) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("http client: cannot create a transfer");
  Transfer t{{}, req.maxBody, ctx, &req, curl.get()};
  auto timeout = req.timeout;
  if (ctx != nullptr) {
    if (auto left = ctx->remaining()) {
      // The shorter limit wins: 30000 ms asked for with 1200 ms left on the context gives 1200.
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
      if (timeout.count() <= 0) return *ctx->err();
    }
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // a HEAD answer does not carry.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // libcurl does not copy these bytes, so req.body must stay unchanged until perform returns.
    // The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* headers = nullptr;
  for (auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // The option stores only the pointer, so the list has to outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for time-outs, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this onProgress would not run and cancellation
  // would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  if (req.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  curl_slist* pinned = nullptr;
  for (const auto& r : req.resolve) pinned = curl_slist_append(pinned, r.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinnedList(pinned, &curl_slist_free_all);
  if (pinned != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned);

  CURLcode rc = curl_easy_perform(c);
  // A callback that returns 0 shows up as a write error; the flags mark it as an intended stop, so
  // the partial answer is returned as a success.
  if (rc == CURLE_WRITE_ERROR && (t.resp.truncated || t.resp.stopped)) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx != nullptr && ctx->err()) return *ctx->err();
    std::string text = req.method + " " + req.url + ": " + curl_easy_strerror(rc);
    // refused stays set even if a later address connected, so the result code must also say that
    // no connection was made.
    if (t.refused && rc == CURLE_COULDNT_CONNECT) return Error(text, kAddressRefused);
    if (rc == CURLE_COULDNT_RESOLVE_HOST) return Error(text, kFetchResolve);
    curl_off_t connectedAfter = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectedAfter);
    // A failed TLS handshake or certificate check counts as not connected. A time-out does so only
    // while the connect time is still 0; after that it is a read error.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR ||
        rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
        (rc == CURLE_OPERATION_TIMEDOUT && connectedAfter == 0)) {
      return Error(text, kFetchConnect);
    }
    return Error(text, kFetchRead);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  // Statuses such as 404 or 500 come back as ordinary responses, not errors.
  return std::move(t.resp);
}

}  // namespace hostdeck::http
