// The app's network ports on Linux: HTTP on libcurl's multi interface, Bonjour on avahi's client
// library with its GLib poll, and the UDP port question.
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-glib/glib-watch.h>
#include <curl/curl.h>

#include "qlm_app_platform/platform.hpp"

namespace qlm_app_platform {

using qlm_app::Http;

// ---------------------------------------------------------------- HTTP

namespace {
// 8388608 bytes; on_data refuses the chunk that would go past it.
constexpr std::size_t kMaxBody = 8u << 20;
}

// One worker thread drives all transfers. Callers only fill the lists under the mutex and wake the
// worker with curl_multi_wakeup, the one multi call libcurl allows from another thread. running
// needs no lock because only the worker uses it until the destructor has joined that thread.
// Completions are posted to the dispatcher, not called on the worker.
struct CurlHttp::Impl {
  struct Job {
    std::uint64_t id;
    std::string url;
    Headers headers;
    int timeout_ms;
    std::function<void(Reply)> done;
  };
  struct Transfer {
    std::uint64_t id;
    CURL* easy;
    curl_slist* headers;
    std::string body;
    std::function<void(Reply)> done;
  };

  qlm_app::Dispatcher& dispatcher;
  CURLM* multi = curl_multi_init();
  std::mutex mutex;
  std::vector<Job> incoming;
  std::vector<std::uint64_t> cancelled;
  std::uint64_t next_id = 1;
  bool stop = false;
  std::map<CURL*, Transfer> running;
  std::thread thread;

  // The thread starts in the constructor's body, when every member is initialised, including
  // late_cancels, which is declared after thread. Started from the member initialiser it could use
  // that list before it exists.
  explicit Impl(qlm_app::Dispatcher& d) : dispatcher(d) { thread = std::thread([this] { loop(); }); }
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    // After the join nobody else uses the handles. Transfers still under way are dropped without
    // calling their completion, and they must leave the multi handle before it is cleaned up.
    for (auto& [easy, t] : running) finish_quietly(t);
    curl_multi_cleanup(multi);
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* p) {
    auto* body = static_cast<std::string*>(p);
    // Returning fewer bytes than offered makes curl abort with a write error, which reply_of turns
    // into Error::other. With 8388600 bytes held, a chunk of 8 still fits and one of 9 ends the
    // transfer.
    if (body->size() + size * n > kMaxBody) return 0;
    body->append(data, size * n);
    return size * n;
  }

  void start(Job& job) {
    CURL* e = curl_easy_init();
    Transfer t{job.id, e, nullptr, {}, std::move(job.done)};
    for (const auto& [name, value] : job.headers) t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy string also makes curl ignore the proxy variables of the environment, so
    // requests go straight to the host.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Without this curl may use signals for time-outs, which does not go with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed: the caller gets the 3xx status as an ordinary reply.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(job.timeout_ms));
    // curl keeps only the pointer to this list, so the Transfer holds it until finish_quietly
    // frees it, after the easy handle.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_data);
    // The body's address goes to curl only after the Transfer has moved into the map. Map nodes
    // stay where they are when others come and go, so the pointer holds until the entry is erased.
    auto [it, added] = running.emplace(e, std::move(t));
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &it->second.body);
    curl_multi_add_handle(multi, e);
  }

  void finish_quietly(Transfer& t) {
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
  }

  static Reply reply_of(CURLcode code, CURL* easy, std::string body) {
    Reply r;
    switch (code) {
      // Any complete HTTP response lands here, a 404 as much as a 200; r.error is set only when
      // the transfer itself failed.
      case CURLE_OK:
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
        r.body = std::move(body);
        return r;
      case CURLE_COULDNT_CONNECT:
        r.error = Http::Error::cannot_connect;
        return r;
      case CURLE_COULDNT_RESOLVE_HOST:
        r.error = Http::Error::cannot_find_host;
        return r;
      case CURLE_OPERATION_TIMEDOUT:
        r.error = Http::Error::timed_out;
        return r;
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        r.error = Http::Error::connection_lost;
        return r;
      default:
        r.error = Http::Error::other;
        return r;
    }
  }

  void loop() {
    for (;;) {
      std::vector<Job> jobs;
      std::vector<std::uint64_t> gone;
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        // Both lists are taken under one lock, so a job and its cancel that came in together are
        // seen together, and the job is dropped before it ever starts.
        jobs.swap(incoming);
        gone.swap(cancelled);
      }
      for (auto id : gone) {
        bool taken = std::erase_if(jobs, [&](const Job& j) { return j.id == id; }) > 0;
        for (auto it = running.begin(); it != running.end(); ++it)
          if (it->second.id == id) {
            finish_quietly(it->second);
            running.erase(it);
            taken = true;
            break;
          }
        // The request was still waiting or running, so no completion will be posted for this id
        // and its entry in late_cancels has no further use. If it was not found, the entry stays
        // for the posted completion to read.
        if (taken) {
          std::lock_guard lock(mutex);
          std::erase(late_cancels, id);
        }
      }
      for (auto& j : jobs) start(j);
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = running.find(m->easy_handle);
        if (it == running.end()) continue;
        // All that is needed is taken out before finish_quietly: the status is read from the easy
        // handle, and removing the handle from the multi handle also invalidates the message m.
        auto reply = reply_of(m->data.result, m->easy_handle, std::move(it->second.body));
        auto done = std::move(it->second.done);
        const auto id = it->second.id;
        finish_quietly(it->second);
        running.erase(it);
        // A cancel that came meanwhile wins: the completion then never runs.
        dispatcher.post([this, id, done = std::move(done), reply = std::move(reply)]() mutable {
          if (take_cancelled_after_done(id)) return;
          done(std::move(reply));
        });
      }
      // Sleeps until a socket is ready, a curl time-out is due, a wake-up comes or a second has
      // passed. A wake-up sent before this call still ends it at once, so a job added since the
      // swap does not wait.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Main thread: ids cancelled after their transfer had ended but before the completion ran.
  std::vector<std::uint64_t> late_cancels;
  // Looking and erasing happen under one lock, and the answer is true once for each cancel() entry
  // taken. cancel() enters every id here because it can't tell how far the worker has got.
  bool take_cancelled_after_done(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return std::erase(late_cancels, id) > 0;
  }
};

CurlHttp::CurlHttp(qlm_app::Dispatcher& dispatcher) : impl_(std::make_unique<Impl>(dispatcher)) {}
CurlHttp::~CurlHttp() = default;

void CurlHttp::get(std::string url, Headers headers, int timeout_ms, std::function<void(Reply)> done) {
  (void)fetch(std::move(url), std::move(headers), timeout_ms, std::move(done));
}

// Returns before anything is sent; the id is what cancel() takes. The worker is woken after the
// lock is released, so it does not wake only to wait for the mutex.
std::uint64_t CurlHttp::fetch(std::string url, Headers headers, int timeout_ms, std::function<void(Reply)> done) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->next_id++;
    impl_->incoming.push_back({id, std::move(url), std::move(headers), timeout_ms, std::move(done)});
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

void CurlHttp::cancel(std::uint64_t id) {
  // Ids start at 1, so a caller may keep 0 for no request.
  if (id == 0) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled.push_back(id);
    impl_->late_cancels.push_back(id);
  }
  curl_multi_wakeup(impl_->multi);
}

// ---------------------------------------------------------------- Bonjour

struct AvahiDnsSd::Impl {
  // One announcement as avahi reports it. The same service seen on two interfaces, or over IPv4
  // and IPv6, makes separate entries with separate keys. resolver is non-null only while an answer
  // is awaited.
  struct Found {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    AvahiServiceResolver* resolver = nullptr;
    std::function<void(Resolved)> done;
  };
  AvahiGLibPoll* poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::string type, domain;
  std::function<void(const Service&)> on_found, on_removed;
  std::uint64_t next_key = 1;
  std::map<std::uint64_t, Found> services;

  Impl() {
    int error = 0;
    // NO_FAIL lets the client be created without a running daemon; it then waits in the connecting
    // state until on_client hears of one.
    client = avahi_client_new(avahi_glib_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::on_client, this, &error);
  }
  ~Impl() {
    // Resolvers and the browser belong to the client, and the client uses the poll, so they are
    // freed in that order.
    for (auto& [key, f] : services)
      if (f.resolver) avahi_service_resolver_free(f.resolver);
    if (browser) avahi_service_browser_free(browser);
    if (client) avahi_client_free(client);
    avahi_glib_poll_free(poll);
  }

  // The daemon came (back): browse anew; it went: forget the browse.
  static void on_client(AvahiClient* c, AvahiClientState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    // avahi calls back for the first time from within avahi_client_new, before the constructor has
    // stored its result; start_browse needs the pointer already then.
    self->client = c;
    if (state == AVAHI_CLIENT_S_RUNNING) self->start_browse();
    if (state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING) {
      if (self->browser) avahi_service_browser_free(self->browser);
      self->browser = nullptr;
    }
  }

  void start_browse() {
    // Called both by browse() and when the daemon comes up, in whichever order these happen: the
    // call that finds a type and a running client starts the browser, and one that already exists
    // is kept.
    if (browser || type.empty() || !client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
    browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
                                        static_cast<AvahiLookupFlags>(0), &Impl::on_browse, this);
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (event == AVAHI_BROWSER_NEW) {
      const auto key = self->next_key++;
      self->services[key] = Found{interface, protocol, name, type, domain, nullptr, {}};
      if (self->on_found) self->on_found(Service{key, name, type, domain});
    } else if (event == AVAHI_BROWSER_REMOVE) {
      for (auto it = self->services.begin(); it != self->services.end(); ++it)
        if (it->second.interface == interface && it->second.protocol == protocol && it->second.name == name &&
            it->second.type == type && it->second.domain == domain) {
          // Copied before the entry goes, so on_removed gets its own record. A resolve still
          // pending for this service is freed too, and its done is not called.
          const Service s{it->first, name, type, domain};
          if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
          self->services.erase(it);
          if (self->on_removed) self->on_removed(s);
          break;
        }
    }
  }

  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                         const char*, const char*, const char* host, const AvahiAddress*, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* p) {
    auto* self = static_cast<Impl*>(p);
    // The resolver pointer is all that ties an answer to its entry. The entry is reset and the
    // resolver freed before done runs, as avahi would otherwise go on reporting changes; so done
    // may start a new resolve. The return straight after it avoids walking on through a map the
    // callback may have changed.
    for (auto& [key, f] : self->services) {
      if (f.resolver != r) continue;
      f.resolver = nullptr;
      auto done = std::move(f.done);
      avahi_service_resolver_free(r);
      if (event != AVAHI_RESOLVER_FOUND) return;  // left to the caller's time-out
      Resolved out;
      if (host && *host) out.host = host;
      out.port = port;
      for (auto* t = txt; t; t = avahi_string_list_get_next(t)) {
        char* k = nullptr;
        char* v = nullptr;
        std::size_t size = 0;
        // Splits one TXT entry: "path=/x" gives k "path", v "/x" and size 2, while a bare "flag"
        // leaves v null and is stored as an empty string. The size is used because a value may
        // contain zero bytes. Both strings are avahi's allocations, hence avahi_free.
        if (avahi_string_list_get_pair(t, &k, &v, &size) != 0) continue;
        out.txt[k] = v ? std::string(v, size) : std::string();
        avahi_free(k);
        avahi_free(v);
      }
      if (done) done(std::move(out));
      return;
    }
  }
};

AvahiDnsSd::AvahiDnsSd() : impl_(std::make_unique<Impl>()) {}
AvahiDnsSd::~AvahiDnsSd() = default;

void AvahiDnsSd::browse(const std::string& type, const std::string& domain, std::function<void(const Service&)> found,
                        std::function<void(const Service&)> removed) {
  impl_->type = type;
  impl_->domain = domain;
  impl_->on_found = std::move(found);
  impl_->on_removed = std::move(removed);
  impl_->start_browse();
}

// Asks for host, port and TXT without looking up an address. A second call for the same service
// replaces the first, whose done is then never called. An unknown key, for instance of a service
// removed meanwhile, is ignored and done is dropped.
void AvahiDnsSd::resolve(const Service& service, std::function<void(Resolved)> done) {
  auto it = impl_->services.find(service.key);
  if (it == impl_->services.end() || !impl_->client) return;
  auto& f = it->second;
  if (f.resolver) avahi_service_resolver_free(f.resolver);
  f.done = std::move(done);
  f.resolver = avahi_service_resolver_new(impl_->client, f.interface, f.protocol, f.name.c_str(), f.type.c_str(),
                                          f.domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
                                          &Impl::on_resolve, impl_.get());
}

void AvahiDnsSd::cancelResolve(const Service& service) {
  auto it = impl_->services.find(service.key);
  if (it == impl_->services.end() || !it->second.resolver) return;
  avahi_service_resolver_free(it->second.resolver);
  it->second.resolver = nullptr;
  it->second.done = nullptr;
}

// ---------------------------------------------------------------- UDP question

struct PosixUdp::Impl {
  // One question with its thread. The destructor joins before it closes wake, as the thread may
  // still be polling that descriptor.
  struct Question {
    int wake = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> cancelled{false};
    std::thread thread;
    ~Question() {
      if (thread.joinable()) thread.join();
      ::close(wake);
    }
  };
  qlm_app::Dispatcher& dispatcher;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Question>> questions;  // main thread only

  explicit Impl(qlm_app::Dispatcher& d) : dispatcher(d) {}
  ~Impl() {
    // Every question is told to stop before the map is destroyed and its records are joined one by
    // one; otherwise each join could wait out a poll of up to ten seconds.
    for (auto& [id, q] : questions) {
      q->cancelled = true;
      const std::uint64_t one = 1;
      (void)::write(q->wake, &one, sizeof one);
    }
  }

  // Blocking: the question and its answer; a refused datagram is a failure.
  static Outcome run(const std::string& host, int port, const std::string& datagram, int wake) {
    // Starts as failed, the first field being the failure flag, and turns into an answer only when
    // recv delivers a datagram.
    Outcome failed{true, {}};
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) return failed;
    const int s = ::socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing, but the kernel then passes on datagrams from this
    // peer only and reports a refused port as a socket error. Just the first resolved address is
    // tried.
    const bool connected = s >= 0 && ::connect(s, list->ai_addr, list->ai_addrlen) == 0;
    ::freeaddrinfo(list);
    Outcome out = failed;
    if (connected && ::send(s, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) {
      pollfd p[2] = {{s, POLLIN, 0}, {wake, POLLIN, 0}};
      // The caller's timer decides long before; this bounds the thread.
      if (::poll(p, 2, 10000) > 0 && (p[0].revents & (POLLIN | POLLERR))) {
        char buf[2048];
        const auto n = ::recv(s, buf, sizeof buf, 0);
        // After a refusal poll reports POLLERR and recv returns -1, so the outcome stays failed.
        // Zero is an answer too: an empty datagram. Anything beyond 2048 bytes is cut off.
        if (n >= 0) out = Outcome{false, std::string(buf, static_cast<std::size_t>(n))};
      }
    }
    if (s >= 0) ::close(s);
    return out;
  }
};

PosixUdp::PosixUdp(qlm_app::Dispatcher& dispatcher) : impl_(std::make_unique<Impl>(dispatcher)) {}
PosixUdp::~PosixUdp() = default;

std::uint64_t PosixUdp::ask(const std::string& host, int port, const std::string& datagram,
                            std::function<void(Outcome)> done) {
  const auto id = impl_->next_id++;
  auto q = std::make_shared<Impl::Question>();
  impl_->questions[id] = q;
  auto* dispatcher = &impl_->dispatcher;
  auto* questions = &impl_->questions;
  // The thread gets a raw pointer, not the shared one: if it held the last reference, ~Question
  // would join the thread from within itself. The pointer stays valid because the destructor waits
  // for the thread.
  q->thread = std::thread([dispatcher, questions, id, host, port, datagram, wake = q->wake, q_raw = q.get(),
                           done = std::move(done)]() mutable {
    auto out = Impl::run(host, port, datagram, wake);
    if (q_raw->cancelled) return;
    dispatcher->post([questions, id, out = std::move(out), done = std::move(done)]() mutable {
      // Looked up again because cancel() may have come between the thread's check and this task;
      // it erases the entry, so done is not called.
      auto it = questions->find(id);
      if (it == questions->end() || it->second->cancelled) return;
      auto keep = it->second;
      // Erased before done runs, so the callback can ask again or cancel this id without meeting a
      // stale record.
      questions->erase(it);
      done(std::move(out));
      // The thread ends by itself; it is joined where the record goes.
      std::thread([keep] {}).detach();
    });
  });
  return id;
}

void PosixUdp::cancel(std::uint64_t id) {
  auto it = impl_->questions.find(id);
  if (it == impl_->questions.end()) return;
  // The flag is set before the wake-up, so a thread that wakes from poll finds it and posts
  // nothing. An eventfd stays readable once written, so the signal also reaches a thread that has
  // not got to poll yet.
  it->second->cancelled = true;
  const std::uint64_t one = 1;
  (void)::write(it->second->wake, &one, sizeof one);
  auto keep = it->second;
  impl_->questions.erase(it);
  // Joined off the main thread: the question's thread ends once it sees the wake-up.
  std::thread([keep] {}).detach();
}

}  // namespace qlm_app_platform
