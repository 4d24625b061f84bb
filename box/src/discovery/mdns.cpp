// The mDNS announcement through the avahi daemon's client library. The service points at a
// host name of the box's own ("box-xxxxxxxx.local"), whose address records this file publishes
// itself, one per interface that is up, and publishes again when the addresses change.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/version.hpp"
#include "discovery/discovery.hpp"
#include "qlm_core/log.hpp"

namespace qlm_box::discovery {

Guarded<Daemon> DAEMON;

namespace {

constexpr std::string_view kLog = "discovery";
// How often the interface addresses are compared with the published ones.
constexpr unsigned kAddressCheckMs = 5000;

// What is published: kept with the responder so that an address change can publish it again.
struct Service {
  std::string name;        // the box id, or the next free name after a collision
  std::string host_label;  // "box-xxxxxxxx", likewise
  std::string own_label;   // the host label before any collision
  std::string host;        // host_label + ".local"
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "box=…", "name=…", "version=…"
};

// An IPv4 address of an interface that is up, with the interface's index.
struct Address {
  int ifindex = 0;
  std::uint32_t addr = 0;  // network byte order
  auto operator<=>(const Address&) const = default;
};

std::vector<Address> interface_addresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const int index = static_cast<int>(::if_nametoindex(i->ifa_name));
    if (index <= 0) continue;
    out.push_back({index, reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr});
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Every field but `failed` is touched only under the poll's lock (the poll thread holds it
// while it runs callbacks). The host's address records and the service are two entry groups, so
// that a collision names the record that another host claims: the daemon withdraws the group, and
// the box takes the next name for that record ("BOX-00C0FFEE #2", "box-00c0ffee-2",
// "box-00c0ffee-3", see collided()) and publishes again. A collision right after the last one
// waits longer before the next try (1 s doubling to 60 s), so that a host that claims every
// name cannot keep the box and the daemon busy; the wait starts afresh once the service stands.
struct Responder {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* host_group = nullptr;
  AvahiEntryGroup* group = nullptr;  // the service
  AvahiTimeout* watch = nullptr;
  AvahiTimeout* retry = nullptr;
  std::optional<Service> service;
  std::vector<Address> published;
  unsigned collisions = 0;  // since the service last stood
  std::atomic<bool> failed{false};  // the daemon went away: the next announce starts afresh

  ~Responder() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees the groups too
    if (poll) avahi_threaded_poll_free(poll);
  }

  std::string client_error() const { return avahi_strerror(avahi_client_errno(client)); }

  // Registers the host's addresses and the service; the error text when they are refused.
  std::optional<std::string> publish() {
    if (host_group) {
      avahi_entry_group_free(host_group);
      host_group = nullptr;
    }
    if (!service) {
      withdraw_service();
      return std::nullopt;
    }
    published = interface_addresses();
    host_group = avahi_entry_group_new(client, &Responder::on_group, this);
    if (!host_group) return client_error();
    for (const auto& a : published) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = a.addr;
      // No reverse record: the address's own name belongs to the computer.
      if (avahi_entry_group_add_address(host_group, a.ifindex, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                        service->host.c_str(), &address) < 0)
        return client_error();
    }
    if (!published.empty() && avahi_entry_group_commit(host_group) < 0) return client_error();
    return publish_service();
  }

  // Registers the service alone (its host's records stand).
  std::optional<std::string> publish_service() {
    withdraw_service();
    if (!service) return std::nullopt;
    group = avahi_entry_group_new(client, &Responder::on_group, this);
    if (!group) return client_error();
    AvahiStringList* txt = nullptr;
    for (auto it = service->txt.rbegin(); it != service->txt.rend(); ++it) txt = avahi_string_list_add(txt, it->c_str());
    const int added = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                           service->name.c_str(), std::string(SERVICE_TYPE).c_str(), nullptr,
                                                           service->host.c_str(), service->port, txt);
    avahi_string_list_free(txt);
    // Registered locally under that name by another program: the next name, as for a collision
    // in the network.
    if (added == AVAHI_ERR_COLLISION) {
      collided(group);
      return std::nullopt;
    }
    if (added < 0 || avahi_entry_group_commit(group) < 0) return client_error();
    return std::nullopt;
  }

  void withdraw_service() {
    if (!group) return;
    avahi_entry_group_free(group);
    group = nullptr;
  }

  // Another host claims the name of one of the groups: the next name, published after the wait.
  void collided(AvahiEntryGroup* g) {
    if (!service) return;
    const bool host = g == host_group;
    std::string& name = host ? service->host_label : service->name;
    // The host's first other name is "-2" after its own: the daemon's rule counts a trailing
    // number up, which would turn "box-74517886" into another box's own "box-74517887".
    char* next = nullptr;
    if (!host)
      next = avahi_alternative_service_name(name.c_str());
    else if (name == service->own_label)
      next = avahi_strdup((name + "-2").c_str());
    else
      next = avahi_alternative_host_name(name.c_str());
    if (!next) return;
    qlm_core::log::warn(kLog, std::string("Bonjour-Name ") + (host ? service->host : name) + " im Netz schon vergeben, neuer Name " +
                                  (host ? std::string(next) + ".local" : std::string(next)));
    name = next;
    avahi_free(next);
    if (host) service->host = service->host_label + ".local";
    retry_host = retry_host || host;
    const unsigned wait_s = collisions == 0 ? 0 : std::min(60u, 1u << std::min(collisions - 1, 6u));
    ++collisions;
    timeval at{};
    avahi_threaded_poll_get(poll)->timeout_update(retry, avahi_elapse_time(&at, wait_s * 1000, 0));
  }
  bool retry_host = false;  // the host's name changed: its records are published again too

  static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
    if (state != AVAHI_CLIENT_FAILURE) return;
    auto* r = static_cast<Responder*>(self);
    r->failed = true;
    qlm_core::log::warn(kLog, std::string("Bonjour nicht verfügbar: ") + avahi_strerror(avahi_client_errno(c)));
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* r = static_cast<Responder*>(self);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && g == r->group) r->collisions = 0;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) r->collided(g);
    if (state != AVAHI_ENTRY_GROUP_FAILURE) return;
    qlm_core::log::warn(kLog, std::string("Bonjour-Anmeldung fehlgeschlagen: ") +
                                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
  }

  // On the poll thread, after the wait that followed a collision.
  static void on_retry(AvahiTimeout* t, void* self) {
    auto* r = static_cast<Responder*>(self);
    avahi_threaded_poll_get(r->poll)->timeout_update(t, nullptr);
    if (!r->service || r->failed) return;
    const bool host = std::exchange(r->retry_host, false);
    if (auto refused = host ? r->publish() : r->publish_service())
      qlm_core::log::warn(kLog, "Bonjour-Anmeldung fehlgeschlagen: " + *refused);
  }

  // On the poll thread: publishes again when the interface addresses have changed.
  static void on_watch(AvahiTimeout* t, void* self) {
    auto* r = static_cast<Responder*>(self);
    if (r->service && !r->failed && interface_addresses() != r->published) {
      if (auto refused = r->publish())
        qlm_core::log::warn(kLog, "Bonjour-Anmeldung fehlgeschlagen: " + *refused);
    }
    timeval next{};
    avahi_threaded_poll_get(r->poll)->timeout_update(t, avahi_elapse_time(&next, kAddressCheckMs, 0));
  }
};

namespace {

std::expected<std::shared_ptr<Responder>, std::string> start_responder() {
  auto r = std::make_shared<Responder>();
  r->poll = avahi_threaded_poll_new();
  if (!r->poll) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
  int error = 0;
  r->client = avahi_client_new(avahi_threaded_poll_get(r->poll), AvahiClientFlags(0), &Responder::on_client, r.get(),
                               &error);
  if (!r->client) return std::unexpected(std::string(avahi_strerror(error)));
  const AvahiPoll* api = avahi_threaded_poll_get(r->poll);
  timeval first{};
  r->watch = api->timeout_new(api, avahi_elapse_time(&first, kAddressCheckMs, 0), &Responder::on_watch, r.get());
  r->retry = api->timeout_new(api, nullptr, &Responder::on_retry, r.get());
  if (avahi_threaded_poll_start(r->poll) < 0) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_FAILURE)));
  return r;
}

// The description of the service, or why the responder would refuse it.
std::expected<Service, std::string> describe(const std::string& box_id, const std::string& name, std::uint16_t port) {
  Service s{box_id, lower_ascii(box_id), lower_ascii(box_id), lower_ascii(box_id) + ".local", port,
            {"box=" + box_id, "name=" + name, "version=" + std::string(VERSION)}};
  for (const auto& item : s.txt)
    if (item.size() > 255) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_INVALID_RECORD)));
  if (!avahi_is_valid_service_name(s.name.c_str())) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME)));
  if (!avahi_is_valid_domain_name(s.host.c_str())) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_INVALID_HOST_NAME)));
  return s;
}

}  // namespace

void announce(App& app, std::uint16_t port) {
  const std::string box_id = app.box_id;
  const std::string name = site_name(app);
  auto daemon = DAEMON.lock();
  const bool existed = daemon->responder && !daemon->responder->failed;
  if (!existed) {
    daemon->responder.reset();
    auto started = start_responder();
    if (!started) {
      qlm_core::log::warn(kLog, "Bonjour nicht verfügbar: " + started.error());
      return;
    }
    daemon->responder = std::move(*started);
  }
  Responder& r = *daemon->responder;
  avahi_threaded_poll_lock(r.poll);
  // Withdraw what was registered (the outcome is not awaited) and forget the names taken after
  // collisions: the box id is tried first again.
  r.service.reset();
  r.publish();
  r.collisions = 0;
  r.retry_host = false;
  avahi_threaded_poll_get(r.poll)->timeout_update(r.retry, nullptr);
  auto service = describe(box_id, name, port);
  if (!service) {
    avahi_threaded_poll_unlock(r.poll);
    qlm_core::log::warn(kLog, "Bonjour-Anmeldung fehlgeschlagen: " + service.error());
    return;
  }
  daemon->full_name = box_id + "." + std::string(SERVICE_TYPE) + ".local.";
  r.service = std::move(*service);
  const auto refused = r.publish();
  avahi_threaded_poll_unlock(r.poll);
  if (refused) qlm_core::log::warn(kLog, "Bonjour-Anmeldung fehlgeschlagen: " + *refused);
}

}  // namespace qlm_box::discovery
