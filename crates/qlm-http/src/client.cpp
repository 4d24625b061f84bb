/*
 * Wraps libcurl's easy interface in an agent that sends one blocking request at a time and turns
 * the outcome into a Response or an Error. A request goes through send, which clears the handle's
 * options, sets them again from the agent and the request, and lets libcurl feed the body piece by
 * piece to collect, which keeps the size limit. Transport codes are then mapped to a Failure, and
 * a status of 400 or above becomes an error too. The handle, with its connections and cookies, is
 * shared by send and cookie under one mutex.
 */
#include "qlm_http/client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "qlm_core/env.hpp"

namespace qlm_http {

namespace {

// Runs before the first easy handle is made. The once flag lets agents be built on several threads
// at the same time without the library being set up twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, living on the stack of send and reached by collect through the user
// pointer. After the transfer, overflow tells a body over the limit from other write errors, and
// reserved tells whether collect was called at all.
struct Sink {
  CURL* curl = nullptr;
  std::size_t max = 0;
  std::string body;
  bool cut = false;  // keep the first `max` bytes of a longer body and end the transfer there
  bool reserved = false;
  bool overflow = false;
};

// A return value other than len makes libcurl stop. With max 1000 and 900 bytes held, a piece of
// 100 still fits; a piece of 200 sets overflow, and its first 100 bytes are kept only when cut is
// set.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (!sink.reserved) {
    // One allocation for a body of declared length (within the cap), so a large download is
    // never copied while it grows.
    sink.reserved = true;
    // libcurl reports -1 when the reply declares no length. The test for a positive value comes
    // before the cast, which would turn -1 into a huge size.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0 &&
        static_cast<std::size_t>(declared) <= sink.max)
      sink.body.reserve(static_cast<std::size_t>(declared));
  }
  if (sink.body.size() + len > sink.max) {
    sink.overflow = true;
    if (sink.cut) sink.body.append(data, sink.max - sink.body.size());
    return 0;  // libcurl ends the transfer with a write error
  }
  sink.body.append(data, len);
  return len;
}

// Covers transport codes only. The stop forced by collect arrives as CURLE_WRITE_ERROR, which
// would end in the default branch, so send looks at overflow before calling this. A declared
// length over the limit does come through here, as CURLE_FILESIZE_EXCEEDED.
Failure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return Failure::bad_url;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::unknown_scheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::dns_failed;
    case CURLE_COULDNT_CONNECT:
      return Failure::connection_failed;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::too_many_redirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Failure::bad_status;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::too_large;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Failure::tls;
    default:
      return Failure::network_error;
  }
}

// Changes A to Z only and ignores the locale, so bytes of UTF-8 text pass unaltered.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Evaluated each time an Options is built without its own ca_file, so a change of the variable
// reaches later Options but not existing agents.
std::string default_ca_file() {
  return qlm_core::env_var("QLM_CA_FILE").value_or("");
}

std::string short_text(const Error& error) {
  switch (error.kind) {
    case Failure::status:
      return "HTTP " + std::to_string(error.status);
    case Failure::bad_url:
      return "Bad URL";
    case Failure::unknown_scheme:
      return "Unknown Scheme";
    case Failure::dns_failed:
      return "Dns Failed";
    case Failure::connection_failed:
      return "Connection Failed";
    case Failure::too_many_redirects:
      return "Too Many Redirects";
    case Failure::bad_status:
      return "Bad Status";
    case Failure::tls:
    case Failure::timeout:
    case Failure::too_large:
    case Failure::network_error:
    case Failure::aborted:
      break;
  }
  return "Network Error";
}

std::string form_body(const Fields& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a negative char would give a negative index into kHex.
  // Byte 0xC3 gives 12 and 3, hence "%C3"; a space becomes "%20", not a plus sign.
  const auto enc = [&out](std::string_view s) {
    for (const unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '&';
    enc(fields[i].first);
    out += '=';
    enc(fields[i].second);
  }
  return out;
}

// One easy handle per agent, reused request after request: its cookie engine is the agent's
// cookie store, and a connection to the same host is kept for the next request.
struct Agent::Impl {
  Options options;
  // Held for a whole request, so a call to cookie waits until a running send is done.
  std::mutex mutex;
  CURL* curl = nullptr;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// A failed curl_easy_init is not reported here: the null handle stays, send then returns an error
// and cookie returns nothing.
Agent::Agent(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it. A moved-from
// agent has no Impl and may only be destroyed or assigned to.
Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

const Options& Agent::options() const { return impl_->options; }

Result Agent::send(const Request& request) const {
  const std::lock_guard lock(impl_->mutex);
  CURL* c = impl_->curl;
  if (!c) {
    Error e;
    e.detail = "curl_easy_init failed";
    return std::unexpected(std::move(e));
  }
  const Options& o = impl_->options;
  // A reset keeps connections and cookies; every option is set anew below.
  curl_easy_reset(c);
  // libcurl keeps a bare pointer to this buffer, as it does to sink, the header list and the POST
  // body; all of them must live until curl_easy_perform returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.curl = c;
  sink.max = request.max_body.value_or(o.max_body);
  sink.cut = o.cut_at_max_body || request.cut_body;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // Frees the list on every way out of the function, after the transfer has finished with it.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time limits, which would disturb a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  }
  // A declared length beyond the limit fails at once; a cut body is read up to the limit.
  if (!sink.cut) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  // Besides the system's certificates (the built-in CA path stays in force).
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  // Setting a cookie file switches the cookie engine on. The reset cleared this option, though not
  // the stored cookies, so it is set for each request.
  if (o.cookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.method == Method::post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes, which would otherwise end it early.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(c);
  // The handle outlives errbuf, so the pointer is taken back before this function returns; the
  // text already written can still be read below.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // A deliberate cut counts as a finished reply, and its status is still checked below: a cut body
  // with status 500 is returned as an error.
  const bool cut_here = code == CURLE_WRITE_ERROR && sink.overflow && sink.cut;
  if (code != CURLE_OK && !cut_here) {
    Error e;
    // Overflow goes first, since failure_of would call the write error a network error.
    e.kind = sink.overflow ? Failure::too_large : failure_of(code);
    e.detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    e.body_begun = sink.reserved;
    e.curl_code = code;
    return std::unexpected(std::move(e));
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (const char* url = nullptr; curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) r.url = url;
  if (r.status >= 400) {
    Error e;
    e.kind = Failure::status;
    e.status = r.status;
    e.body = std::move(sink.body);
    return std::unexpected(std::move(e));
  }
  r.body = std::move(sink.body);
  return r;
}

Result Agent::get(std::string url, Fields headers) const {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(r);
}

Result Agent::post_form(std::string url, const Fields& fields, Fields headers) const {
  // Appended without replacing anything, so callers leave Content-Type out of their own headers.
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  Request r;
  r.method = Method::post;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = form_body(fields);
  return send(r);
}

std::optional<std::string> Agent::cookie(std::string_view host, std::string_view path, std::string_view name) const {
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->curl || !impl_->options.cookies) return std::nullopt;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(impl_->curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return std::nullopt;
  // The list belongs to the caller and is null when the store is empty. The views taken below
  // point into it, so the value is copied before it is freed.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> cookies(list, &curl_slist_free_all);
  const std::string want_host = lower_ascii(host);
  const auto now = static_cast<long long>(std::time(nullptr));
  // Lines in the Netscape format: domain, include-subdomains, path, secure, expiry, name, value.
  for (const curl_slist* l = list; l; l = l->next) {
    std::string_view line = l->data;
    // libcurl puts this ten-character mark before the domain of HttpOnly cookies; left on, it
    // would spoil the host comparison.
    if (line.starts_with("#HttpOnly_")) line.remove_prefix(10);
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Guards the indexing below. A cookie with an empty value still has seven fields, because the
    // split keeps the empty piece after the last tab.
    if (f.size() < 7) continue;
    std::string_view domain = f[0];
    if (domain.starts_with('.')) domain.remove_prefix(1);
    if (lower_ascii(domain) != want_host || f[2] != path || f[5] != name) continue;
    const long long expiry = std::atoll(std::string(f[4]).c_str());
    if (expiry != 0 && expiry <= now) continue;  // 0: a session cookie
    return std::string(f[6]);
  }
  return std::nullopt;
}

}  // namespace qlm_http
