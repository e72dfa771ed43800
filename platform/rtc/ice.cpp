#include "platform/rtc/ice.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <gio/gio.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "platform/os/thread_wait.hpp"
#include "platform/runtime/task.hpp"

namespace hl::rtc {

namespace {

constexpr guint kComponent = 1;
constexpr guint kResolveLimitMs = 5000;

bool ipv4_literal(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool host_chars(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
  return true;
}

std::string random_ice_chars(std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return {};
  std::string s;
  for (auto b : bytes) s += alphabet[b & 63];
  return s;
}

}  // namespace

Result<StunServer> parse_stun_url(std::string_view url) {
  if (!url.starts_with("stun:")) return Error::other("Unsupported ICE server URL");
  url.remove_prefix(5);
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  StunServer s;
  s.port = 3478;
  auto colon = url.rfind(':');
  if (colon != std::string_view::npos) {
    auto p = url.substr(colon + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535)
      return Error::other("Invalid STUN server port");
    s.port = static_cast<std::uint16_t>(v);
    url = url.substr(0, colon);
  }
  if (!host_chars(url)) return Error::other("Invalid STUN server host");
  s.host = url;
  return s;
}

// The agent's GMainContext is not run by a loop of its own: the strand below drives it
// (prepare, query, poll without waiting, check, dispatch) whenever one of its descriptors
// becomes readable, its next timeout passes, or work is posted. The strand runs on the
// runtime's workers when the transport was created on one, else on a thread of its own.
struct IceTransport::Loop : std::enable_shared_from_this<Loop> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  GMainContext* ctx = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  Callbacks callbacks;
  std::optional<StunServer> stun;

  // Declared before everything that uses it, so that it goes last.
  std::shared_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> own_work;
  os::BoundedThread own_thread;  // only when no runtime was there
  std::optional<Strand> strand;

  std::mutex send_mutex;  // guards agent against close while a send runs
  bool closed = false;
  std::atomic<bool> close_requested{false};
  // Held while the context is driven, so that a teardown after the runtime stopped (no
  // strand runs any more) never overlaps a worker still inside it.
  std::mutex drive_mutex;

  // A descriptor the context polls, watched by the strand. The descriptor stays the
  // context's: released, never closed, here.
  struct Watch {
    explicit Watch(const Strand& s, int fd) : descriptor(s, fd) {}
    ~Watch() { (void)descriptor.release(); }
    asio::posix::stream_descriptor descriptor;
    gushort events = 0;
    bool reading = false, writing = false;
    bool seen = false;
  };

  // Strand only, from here on.
  bool ended = false;
  std::vector<GPollFD> fds = std::vector<GPollFD>(8);
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  std::optional<asio::steady_timer> timer;
  bool timer_pending = false;
  std::chrono::steady_clock::time_point timer_at;
  std::uint64_t timer_generation = 0;
  std::list<asio::steady_timer> scheduled;

  // Finished: the agent is gone and nothing posted will run any more.
  std::mutex finish_mutex;
  std::condition_variable finish_changed;
  bool finished = false;
  std::vector<std::function<void()>> on_finish;

  ~Loop() {
    watches.clear();
    if (agent) g_object_unref(agent);
    if (ctx) g_main_context_unref(ctx);
  }

  void start(std::shared_ptr<asio::io_context> runtime_io) {
    if (runtime_io) {
      io = std::move(runtime_io);
    } else {
      io = std::make_shared<asio::io_context>(1);
      own_work.emplace(io->get_executor());
    }
    strand.emplace(asio::make_strand(*io));
    timer.emplace(*strand);
    if (own_work) own_thread = os::BoundedThread([self = shared_from_this()] { self->io->run(); });
  }

  // Runs `fn` with the context as this thread's default, then drives the context.
  template <class F>
  void run(F&& fn) {
    bool tore_down = false;
    {
      std::lock_guard drive(drive_mutex);
      if (ended) return;
      g_main_context_push_thread_default(ctx);
      fn();
      if (!ended) drive_context();
      tore_down = ended;
      g_main_context_pop_thread_default(ctx);
    }
    if (tore_down) finish();
  }

  void post(std::function<void()> fn) {
    asio::post(*strand, [self = shared_from_this(), fn = std::move(fn)] { self->run(fn); });
  }

  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto arm = [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
      if (self->ended) return;
      auto it = self->scheduled.emplace(self->scheduled.end(), *self->strand, delay);
      it->async_wait([self, it, fn = std::move(fn)](std::error_code ec) {
        self->scheduled.erase(it);
        if (!ec) self->run(fn);
      });
    };
    if (strand->running_in_this_thread()) arm();
    else asio::post(*strand, std::move(arm));
  }

  // One pass of the context, repeated while it finds work, a few times at most before
  // the strand lets others in.
  void drive_context() {
    int stale = 0;
    for (int round = 0; round < 8; ++round) {
      if (ended) return;
      gint priority = 0;
      g_main_context_prepare(ctx, &priority);
      gint timeout = -1;
      gint n = 0;
      while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(), gint(fds.size()))) > gint(fds.size()))
        fds.resize(std::size_t(n));
      // Watched before the look below, so that whatever arrives after it wakes the strand.
      watch(n);
      g_poll(fds.data(), guint(n), 0);
      bool any = false;
      for (gint i = 0; i < n; ++i) any = any || fds[std::size_t(i)].revents != 0;
      if (g_main_context_check(ctx, priority, fds.data(), n)) {
        g_main_context_dispatch(ctx);
        continue;
      }
      // Nothing to dispatch although a descriptor is ready: its sources changed; look
      // again, and soon once more should that still find nothing.
      if (any && ++stale < 2) continue;
      arm_timer(any ? 1 : timeout);
      return;
    }
    asio::post(*strand, [self = shared_from_this()] { self->run([] {}); });
  }

  void watch(gint n) {
    for (auto& [fd, w] : watches) w->seen = false, w->events = 0;
    for (gint i = 0; i < n; ++i) {
      const GPollFD& p = fds[std::size_t(i)];
      auto& w = watches[p.fd];
      if (!w) {
        try {
          w = std::make_shared<Watch>(*strand, p.fd);
        } catch (const std::system_error&) {
          watches.erase(p.fd);
          continue;  // unwatchable: the timer still drives the context
        }
      }
      w->seen = true;
      w->events |= p.events;
    }
    for (auto it = watches.begin(); it != watches.end();) {
      if (!it->second->seen) {
        it = watches.erase(it);  // releasing cancels its waits
        continue;
      }
      arm_watch(it->second);
      ++it;
    }
  }

  void arm_watch(const std::shared_ptr<Watch>& w) {
    using Wait = asio::posix::descriptor_base::wait_type;
    auto wait = [this, w](Wait type, bool Watch::*pending) {
      if ((*w).*pending) return;
      (*w).*pending = true;
      w->descriptor.async_wait(type, [self = shared_from_this(), w, pending](std::error_code ec) {
        (*w).*pending = false;
        if (!ec) self->run([] {});
      });
    };
    if (w->events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR)) wait(asio::posix::descriptor_base::wait_read, &Watch::reading);
    if (w->events & G_IO_OUT) wait(asio::posix::descriptor_base::wait_write, &Watch::writing);
  }

  // An earlier wake that is already set stays: it only costs a pass that finds nothing.
  void arm_timer(gint timeout) {
    if (timeout < 0) return;
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    if (timer_pending && timer_at <= at) return;
    timer_pending = true;
    timer_at = at;
    timer->expires_at(at);
    timer->async_wait([self = shared_from_this(), generation = ++timer_generation](std::error_code ec) {
      if (generation != self->timer_generation) return;
      self->timer_pending = false;
      if (!ec) self->run([] {});
    });
  }

  // A STUN server on the loopback network can only be reached from the loopback
  // interface and could only reflect loopback addresses, which host candidates
  // already are; asking it from the other interfaces would just time out.
  void use_stun_server(const std::string& ip) {
    if (ip.starts_with("127.")) return;
    g_object_set(agent, "stun-server", ip.c_str(), "stun-server-port", guint(stun->port), nullptr);
  }

  void start_gathering() {
    if (closed) return;
    if (!nice_agent_gather_candidates(agent, stream)) {
      if (callbacks.stun_error) callbacks.stun_error("Candidate gathering could not start");
      if (callbacks.gathering_done) callbacks.gathering_done();
    }
  }

  // Under drive_mutex, with the context pushed.
  void teardown() {
    ended = true;
    // The descriptors go before the agent closes its sockets.
    watches.clear();
    {
      std::lock_guard lock(send_mutex);
      closed = true;
      if (agent) {
        g_object_unref(agent);
        agent = nullptr;
      }
    }
    ++timer_generation;
    timer->cancel();
    for (auto& t : scheduled) t.cancel();
    own_work.reset();  // the own thread ends once the cancelled waits have run
  }

  void finish() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(finish_mutex);
      finished = true;
      hooks.swap(on_finish);
    }
    finish_changed.notify_all();
    for (auto& hook : hooks) hook();
  }
};

namespace {

using Loop = IceTransport::Loop;

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* l = static_cast<Loop*>(data);
  if (!l->closed && l->callbacks.gathering_done) l->callbacks.gathering_done();
}

void on_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* l = static_cast<Loop*>(data);
  if (l->closed || !l->callbacks.state) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: l->callbacks.state(IceTransport::State::Checking); break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: l->callbacks.state(IceTransport::State::Connected); break;
    case NICE_COMPONENT_STATE_FAILED: l->callbacks.state(IceTransport::State::Failed); break;
    default: break;
  }
}

void on_candidate(NiceAgent*, NiceCandidate* nc, gpointer data) {
  auto* l = static_cast<Loop*>(data);
  if (l->closed || !l->callbacks.candidate || nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  if (nice_address_ip_version(&nc->addr) != 4) return;
  sdp::Candidate c;
  switch (nc->type) {
    case NICE_CANDIDATE_TYPE_HOST: c.type = sdp::CandidateType::Host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: c.type = sdp::CandidateType::ServerReflexive; break;
    default: return;  // peer-reflexive ones are learnt during checks, never advertised
  }
  char addr[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&nc->addr, addr);
  c.address = addr;
  c.port = static_cast<std::uint16_t>(nice_address_get_port(&nc->addr));
  c.foundation = nc->foundation;
  c.component = nc->component_id;
  c.priority = nc->priority;
  if (c.type != sdp::CandidateType::Host) {
    nice_address_to_string(&nc->base_addr, addr);
    c.related_address = addr;
    c.related_port = static_cast<std::uint16_t>(nice_address_get_port(&nc->base_addr));
  }
  l->callbacks.candidate(c);
}

void on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* l = static_cast<Loop*>(data);
  if (l->closed || !l->callbacks.packet || len == 0) return;
  l->callbacks.packet(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), len));
}

struct Resolve {
  Loop* loop;
  GCancellable* cancel;
};

void on_resolved(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Resolve*>(data);
  Loop* l = r->loop;
  GError* error = nullptr;
  GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
  std::string ip;
  for (GList* a = addresses; a; a = a->next) {
    auto* inet = G_INET_ADDRESS(a->data);
    if (g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV4) {
      gchar* s = g_inet_address_to_string(inet);
      ip = s;
      g_free(s);
      break;
    }
  }
  if (addresses) g_resolver_free_addresses(addresses);
  if (error) g_error_free(error);
  g_cancellable_cancel(r->cancel);
  g_object_unref(r->cancel);
  delete r;
  if (l->closed) return;
  if (ip.empty()) {
    if (l->callbacks.stun_error) l->callbacks.stun_error("STUN server host could not be resolved");
  } else {
    l->use_stun_server(ip);
  }
  l->start_gathering();
}

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::create(std::optional<StunServer> stun, Callbacks callbacks) {
  std::unique_ptr<IceTransport> t(new IceTransport());
  auto l = std::make_shared<Loop>();
  l->callbacks = std::move(callbacks);
  l->stun = std::move(stun);
  // Sources attached from any thread (the resolver's answer, a send from a worker) wake
  // the strand through the context's wake-up descriptor, although no thread owns it.
  l->ctx = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
  l->agent = nice_agent_new_full(l->ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  if (!l->agent) return Error::other("ICE agent could not be created");
  // Bounded STUN transactions keep gathering within a few seconds when the server is silent.
  g_object_set(l->agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "stun-initial-timeout", 200u,
               "stun-max-retransmissions", 4u, nullptr);

  GList* ips = nice_interfaces_get_local_ips(FALSE);
  int added = 0;
  for (GList* i = ips; i; i = i->next) {
    std::string ip = static_cast<const char*>(i->data);
    if (!ipv4_literal(ip)) continue;
    NiceAddress a;
    if (nice_address_set_from_string(&a, ip.c_str()) && nice_agent_add_local_address(l->agent, &a)) ++added;
  }
  g_list_free_full(ips, g_free);
  if (added == 0) {
    // A machine with only the loopback interface still calls itself.
    NiceAddress a;
    nice_address_set_from_string(&a, "127.0.0.1");
    nice_agent_add_local_address(l->agent, &a);
  }

  l->stream = nice_agent_add_stream(l->agent, 1);
  if (l->stream == 0) return Error::other("ICE stream could not be created");
  nice_agent_set_stream_name(l->agent, l->stream, "audio");
  t->local_ = {random_ice_chars(8), random_ice_chars(24)};
  if (t->local_.ufrag.empty() || t->local_.pwd.empty() ||
      !nice_agent_set_local_credentials(l->agent, l->stream, t->local_.ufrag.c_str(), t->local_.pwd.c_str()))
    return Error::other("ICE credentials could not be set");

  g_signal_connect(l->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), l.get());
  g_signal_connect(l->agent, "component-state-changed", G_CALLBACK(on_state), l.get());
  g_signal_connect(l->agent, "new-candidate-full", G_CALLBACK(on_candidate), l.get());
  if (!nice_agent_attach_recv(l->agent, l->stream, kComponent, l->ctx, on_receive, l.get()))
    return Error::other("ICE receive could not be attached");

  std::shared_ptr<asio::io_context> runtime_io;
  if (auto runtime = rt::Handle::current()) runtime_io = runtime->io_context();
  try {
    l->start(std::move(runtime_io));
  } catch (const std::system_error& e) {
    return Error::other(e.what());
  }
  // The agent's first sources (its sockets) are watched from the first pass on.
  l->post([] {});
  t->loop_ = std::move(l);
  return t;
}

IceTransport::~IceTransport() { close(std::chrono::seconds(2)); }

void IceTransport::set_controlling(bool controlling) {
  auto l = loop_;
  l->post([l, controlling] {
    if (!l->closed) g_object_set(l->agent, "controlling-mode", gboolean(controlling), nullptr);
  });
}

void IceTransport::gather() {
  auto l = loop_;
  l->post([l] {
    if (l->closed) return;
    if (!l->stun) return l->start_gathering();
    if (ipv4_literal(l->stun->host)) {
      l->use_stun_server(l->stun->host);
      return l->start_gathering();
    }
    auto* r = new Resolve{l.get(), g_cancellable_new()};
    GCancellable* cancel = G_CANCELLABLE(g_object_ref(r->cancel));
    l->schedule(std::chrono::milliseconds(kResolveLimitMs), [cancel] {
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    });
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(resolver, l->stun->host.c_str(), r->cancel, on_resolved, r);
    g_object_unref(resolver);
  });
}

void IceTransport::set_remote(Credentials remote, std::vector<sdp::Candidate> candidates) {
  auto l = loop_;
  l->post([l, remote = std::move(remote), candidates = std::move(candidates)] {
    if (l->closed) return;
    nice_agent_set_remote_credentials(l->agent, l->stream, remote.ufrag.c_str(), remote.pwd.c_str());
    GSList* list = nullptr;
    for (const auto& c : candidates) {
      if (c.component != kComponent || c.address.find(':') != std::string::npos) continue;
      NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
      if (c.type == sdp::CandidateType::ServerReflexive) type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
      else if (c.type == sdp::CandidateType::PeerReflexive) type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
      else if (c.type == sdp::CandidateType::Relay) type = NICE_CANDIDATE_TYPE_RELAYED;
      NiceCandidate* nc = nice_candidate_new(type);
      nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
      nc->stream_id = l->stream;
      nc->component_id = kComponent;
      nc->priority = c.priority;
      g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
      if (!nice_address_set_from_string(&nc->addr, c.address.c_str())) {
        nice_candidate_free(nc);
        continue;
      }
      nice_address_set_port(&nc->addr, c.port);
      list = g_slist_append(list, nc);
    }
    if (list) nice_agent_set_remote_candidates(l->agent, l->stream, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  });
}

Status IceTransport::send(std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(loop_->send_mutex);
  if (loop_->closed || !loop_->agent) return Error::other("ICE transport closed");
  gint sent = nice_agent_send(loop_->agent, loop_->stream, kComponent, static_cast<guint>(datagram.size()),
                              reinterpret_cast<const gchar*>(datagram.data()));
  if (sent < 0) return Error::other("ICE transport not connected");
  return {};
}

void IceTransport::post(std::function<void()> fn) { loop_->post(std::move(fn)); }

void IceTransport::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  loop_->schedule(std::max(delay, std::chrono::milliseconds(0)), std::move(fn));
}

bool IceTransport::on_thread() const { return loop_->strand->running_in_this_thread(); }

void IceTransport::request_close() {
  auto l = loop_;
  if (l->close_requested.exchange(true)) return;
  // On the strand this is inside a pass, which finishes once the teardown returns.
  if (l->strand->running_in_this_thread()) return l->teardown();
  if (l->io->stopped()) {
    // The runtime has ended: nothing runs the strand any more.
    {
      std::lock_guard drive(l->drive_mutex);
      g_main_context_push_thread_default(l->ctx);
      l->teardown();
      g_main_context_pop_thread_default(l->ctx);
    }
    return l->finish();
  }
  l->post([l] { l->teardown(); });
}

bool IceTransport::finished() const {
  std::lock_guard lock(loop_->finish_mutex);
  return loop_->finished;
}

void IceTransport::on_finished(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_->finish_mutex);
    if (!loop_->finished) return loop_->on_finish.push_back(std::move(fn));
  }
  fn();
}

bool IceTransport::close(std::chrono::milliseconds limit) {
  auto l = loop_;
  request_close();
  // A worker of the loop's own io_context waiting here could hold up the teardown itself.
  if (l->strand->running_in_this_thread() || l->io->get_executor().running_in_this_thread()) return finished();
  std::unique_lock lock(l->finish_mutex);
  return l->finish_changed.wait_for(lock, limit, [&] { return l->finished; });
}

}  // namespace hl::rtc
