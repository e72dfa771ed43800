#include "platform/net/https.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "platform/os/thread_wait.hpp"
#include "platform/runtime/channel.hpp"

namespace hl::net {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_https(std::string_view url) {
  return url.size() > 8 && iequals(url.substr(0, 8), "https://");
}

// How long a closing client waits for its transfer thread.
constexpr auto kThreadJoinLimit = std::chrono::seconds(2);
constexpr const char* kAbandoned = "request abandoned";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certs = std::vector<std::unique_ptr<X509, X509Free>>;

Result<std::shared_ptr<const Certs>> load_certs(const std::string& path) {
  auto certs = std::make_shared<Certs>();
  if (path.empty()) return std::shared_ptr<const Certs>(certs);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::http("cannot read the trust anchors in " + path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error::http("cannot read the trust anchors in " + path);
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    certs->emplace_back(cert);
  BIO_free(bio);
  if (certs->empty()) return Error::http("no certificate in the trust anchors in " + path);
  return std::shared_ptr<const Certs>(certs);
}

CURLcode add_extra_certs(CURL*, void* ssl_ctx, void* data) {
  auto* certs = static_cast<const Certs*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *certs) X509_STORE_add_cert(store, cert.get());  // duplicates are fine
  return CURLE_OK;
}

std::string describe(CURLcode code, const char* detail) {
  const char* what;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      what = "request timed out";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      what = "could not resolve the host";
      break;
    case CURLE_COULDNT_CONNECT:
      what = "connection failed";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      what = "TLS handshake failed";
      break;
    default:
      what = "transfer failed";
  }
  std::string text = what;
  text += ": ";
  text += (detail && *detail) ? detail : curl_easy_strerror(code);
  return text;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

namespace {

struct Transfer {
  enum class Stop { None, Declared, Streamed };

  Request request;
  Response response;
  Stop stop = Stop::None;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const Certs> certs;
  std::optional<rt::Promise<Result<Response>>> promise;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new reply head (after 100 Continue, for example): keep only the last one.
      t.response.headers.clear();
      t.response.content_length.reset();
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
    if (iequals(h.name, "content-length")) {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), declared);
      if (ec == std::errc() && end == h.value.data() + h.value.size()) {
        t.response.content_length = declared;
        if (t.request.limit && declared > t.request.limit->max_bytes) {
          t.stop = Stop::Declared;
          return 0;
        }
      }
    }
    t.response.headers.push_back(std::move(h));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t n = size * count;
    if (t.request.limit && t.response.body.size() + n > t.request.limit->max_bytes) {
      t.stop = Stop::Streamed;
      return 0;  // CURL_WRITEFUNC_ERROR
    }
    t.response.body.append(data, n);
    return n;
  }

  Result<Response> outcome(CURLcode code) {
    if (stop == Stop::Declared) return Error::other(request.limit->declared_error);
    if (stop == Stop::Streamed) return Error::other(request.limit->streamed_error);
    if (code != CURLE_OK) return Error::http(describe(code, error));
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    return std::move(response);
  }
};

// One curl multi handle and the thread that drives it. Requests are handed over through
// the queues; the thread owns every easy handle while it is in the multi.
class Engine {
 public:
  Engine() : multi_(curl_multi_init()) {}
  ~Engine() {
    if (multi_) curl_multi_cleanup(multi_);
  }
  bool ok() const { return multi_ != nullptr; }

  static void start(const std::shared_ptr<Engine>& self) {
    self->thread_ = os::BoundedThread([self] { self->run(); });
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      to_add_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  void abandon(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      to_abandon_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    (void)thread_.wait_or_leave(kThreadJoinLimit);  // a thread left keeps its own reference to the engine
  }

 private:
  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, abandons;
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
        adds.swap(to_add_);
        abandons.swap(to_abandon_);
      }
      for (auto& t : abandons) {
        if (active.erase(t->easy) != 0) curl_multi_remove_handle(multi_, t->easy);
        t->promise.reset();
      }
      for (auto& t : adds) {
        if (t->promise && !t->promise->is_closed() &&
            curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active.emplace(t->easy, t);
        } else if (t->promise) {
          t->promise->send(Error::http("transfer could not start"));
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, t->easy);
        if (t->promise) t->promise->send(t->outcome(code));
        t->promise.reset();
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi_, easy);
      t->promise.reset();
    }
    active.clear();
    std::lock_guard lock(mutex_);
    to_add_.clear();
    to_abandon_.clear();
  }

  CURLM* multi_;
  os::BoundedThread thread_;
  std::mutex mutex_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Transfer>> to_add_;
  std::vector<std::shared_ptr<Transfer>> to_abandon_;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<const Certs> certs;
  std::shared_ptr<Engine> engine;
  ~Impl() {
    if (engine) engine->stop();
  }
};

Result<Client> Client::create(ClientOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Error::http(describe(global, nullptr));
  HL_TRY_ASSIGN(auto certs, load_certs(options.extra_ca_file));
  auto engine = std::make_shared<Engine>();
  if (!engine->ok()) return Error::http("cannot set up the HTTPS client");
  try {
    Engine::start(engine);
  } catch (const std::system_error& e) {
    return Error::http(std::string("cannot start the HTTPS client: ") + e.what());
  }
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->certs = std::move(certs);
  impl->engine = std::move(engine);
  return Client(std::move(impl));
}

namespace {

Status prepare(Transfer& t, const ClientOptions& options) {
  t.easy = curl_easy_init();
  if (!t.easy) return Error::http("cannot set up the request");
  CURL* e = t.easy;
  const Request& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options.request_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout->count()));
  if (options.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout->count()));
  if (t.certs && !t.certs->empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_certs);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.certs.get());
  }
  for (const auto& h : r.headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (r.method == "POST") {
    t.headers = curl_slist_append(t.headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    return Error::http("unsupported request method " + r.method);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return {};
}

// Hands the transfer back to the engine when the awaiting task goes away first.
struct AbandonGuard {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> transfer;
  bool done = false;
  ~AbandonGuard() {
    if (!done) engine->abandon(std::move(transfer));
  }
};

rt::Task<Result<Response>> run_request(std::shared_ptr<Client::Impl> impl, Request request) {
  if (!is_https(request.url)) co_return Error::http(std::string(kHttpsOnly) + ": " + request.url);
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->certs = impl->certs;
  HL_CO_TRY(prepare(*transfer, impl->options));
  auto [promise, future] = rt::oneshot<Result<Response>>();
  transfer->promise.emplace(std::move(promise));
  AbandonGuard guard{impl->engine, transfer};
  impl->engine->add(transfer);
  auto got = co_await future.get();
  guard.done = true;
  if (!got) co_return Error::http(kAbandoned);
  co_return std::move(*got);
}

}  // namespace

rt::Task<Result<Response>> Client::send(Request request) const {
  return run_request(impl_, std::move(request));
}

rt::Task<Result<Response>> Client::get(std::string url, Headers headers,
                                       std::optional<BodyLimit> limit) const {
  return send(Request{"GET", std::move(url), std::move(headers), {}, std::move(limit)});
}

rt::Task<Result<Response>> Client::post(std::string url, Headers headers, std::string body,
                                        std::optional<BodyLimit> limit) const {
  return send(
      Request{"POST", std::move(url), std::move(headers), std::move(body), std::move(limit)});
}

}  // namespace hl::net
