// The listener: the Server itself. Listening on an address, accepting connections (with the
// cap per client address and the culling when descriptors run out), the budget of responses
// waiting for slow readers, and the orderly shutdown.
#include "http/server.h"

// GCC 12 mistakes Asio's coroutine frame allocator (its own operator new and delete) for a
// mismatched pair in some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/os_error.h"
#include "http/connection.h"
#include "http/core.h"

namespace tavi::http {

namespace engine {

namespace {

// Connections closed at once when descriptors run out.
constexpr size_t kCullBatch = 64;

}  // namespace

bool ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  size_t& held = perHost[s->Host()];
  if (opts.maxConnsPerAddress > 0 && held >= opts.maxConnsPerAddress) {
    if (held == 0) perHost.erase(s->Host());
    return false;
  }
  ++held;
  sessions.emplace(s.get(), s);
  return true;
}

void ServerCore::Unregister(Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) > 0) {
    auto it = perHost.find(s->Host());
    if (it != perHost.end() && --it->second == 0) perHost.erase(it);
  }
  cv.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<Session>> list;
  std::lock_guard lock(mu);
  list.reserve(sessions.size());
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) list.push_back(std::move(s));
  }
  return list;
}

size_t ServerCore::Cull(size_t want) {
  // The address holding the most connections gives first, whatever they are doing: senders that
  // trickle just above the minimum rate are as able to take every descriptor as idle ones, and
  // one flooding client must not starve the others. Each connection taken lowers its address's
  // count, so a flood is cut down to the size of the next address before anyone else loses one.
  // Within an address, idle connections go first, then those reading or writing, requests in a
  // handler, and event streams last.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byHost;
  for (auto& s : Snapshot()) byHost[s->Host()].push_back(std::move(s));
  std::vector<std::vector<std::shared_ptr<Session>>*> hosts;
  for (auto& [host, list] : byHost) {
    // The last one of the list goes first.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return static_cast<int>(a->CurrentStage()) > static_cast<int>(b->CurrentStage());
    });
    hosts.push_back(&list);
  }
  auto more = [](auto* a, auto* b) { return a->size() < b->size(); };
  std::make_heap(hosts.begin(), hosts.end(), more);
  size_t closed = 0;
  while (closed < want && !hosts.empty()) {
    std::pop_heap(hosts.begin(), hosts.end(), more);
    auto* list = hosts.back();
    auto s = std::move(list->back());
    list->pop_back();
    if (s->Idle()) {
      s->CloseIfIdle();
    } else {
      s->ForceClose();
    }
    ++closed;
    if (list->empty()) {
      hosts.pop_back();
    } else {
      std::push_heap(hosts.begin(), hosts.end(), more);
    }
  }
  return closed;
}

void ServerCore::AddResponseBytes(int64_t n) {
  const int64_t total = responseBytes.fetch_add(n, std::memory_order_acq_rel) + n;
  if (total <= opts.responseBudget) return;
  // Over the budget: readers that took nothing for a while go first. At most one sweep a second.
  const int64_t now = steadyMillis();
  int64_t last = lastSweep.load();
  if (now - last < 1000 || !lastSweep.compare_exchange_strong(last, now)) return;
  size_t dropped = 0;
  for (auto& s : Snapshot()) {
    if (s->StalledWriter(now, opts.stalledReader.count())) {
      s->ForceClose();
      ++dropped;
    }
  }
  if (dropped > 0) {
    log::Printf("http: {} MB of answers wait for slow readers; {} readers without progress dropped",
                total >> 20, dropped);
  }
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc), kTok);
    if (ec) {
      if (ShuttingDown() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      const bool noDescriptors = ec == asio::error::no_descriptors ||
                                 ec == boost::system::errc::too_many_files_open_in_system ||
                                 ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      size_t culled = noDescriptors ? Cull(kCullBatch) : 0;
      // Once every few seconds is enough to tell the operator; the loop itself never spins.
      const int64_t now = steadyMillis();
      if (now - lastAcceptLog.load() > 5000) {
        lastAcceptLog.store(now);
        log::Printf("http: Accept error: {}; {} connections closed from the addresses holding the most",
                    OSErrorText(ec), culled);
      }
      asio::steady_timer timer(acceptStrand, std::chrono::milliseconds(culled > 0 ? 10 : 100));
      co_await timer.async_wait(kTok);
      continue;
    }
    if (ShuttingDown()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (opts.sendBuffer > 0) socket.set_option(asio::socket_base::send_buffer_size(opts.sendBuffer), ignored);
    auto session = std::make_shared<Session>(*this, tcp::socket(std::move(socket)));
    if (!Register(session)) {
      const int64_t now = steadyMillis();
      if (now - lastCapLog.load() > 5000) {
        lastCapLog.store(now);
        log::Printf("http: {} already holds {} connections, the most one address may; new ones are closed",
                    session->Host(), opts.maxConnsPerAddress);
      }
      continue;  // the session closes its socket as it goes
    }
    asio::co_spawn(session->Executor(), Session::Run(session), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Printf("http: connection ended by an exception: {}", ex.what());
      } catch (...) {
        log::Printf("http: connection ended by an exception");
      }
    });
  }
}

}  // namespace engine

using engine::ServerCore;
using engine::Session;
using engine::SteadyClock;
using engine::tcp;
namespace asio = boost::asio;

class Server::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  bool needShutdown = false;
  {
    std::lock_guard lock(impl_->mu);
    needShutdown = impl_->acceptor.has_value() && !impl_->shutdownDone;
  }
  if (needShutdown) (void)Shutdown(std::chrono::milliseconds(0));
}

int Server::Workers() const { return impl_->pool.Size(); }

long Server::RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max() : static_cast<long>(rl.rlim_cur);
}

Status Server::Listen(std::string_view addr) {
  // Writing to a connection the client has closed must be an error, not a signal that ends the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, OSErrorText(ec)));
  };
  std::string host, port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
    }
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.find(':') != std::string::npos) {
      return Fail(Errorf("listen tcp {}: address {}: too many colons in address", addr, addr));
    }
  }
  if (port.empty()) port = "0";

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup", ec);
    candidates.push_back(results.begin()->endpoint());
    candidates.emplace_back(tcp::v4(), candidates.front().port());
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, OSErrorText(ec)));
    // Like other servers, "localhost" means its IPv4 address when it has one.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.size() > 1) candidates.resize(1);
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    tcp::acceptor acc(impl_->acceptStrand);
    acc.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: the IPv4 wildcard is next.
      if (i + 1 < candidates.size()) continue;
      return fail("socket", ec);
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return fail("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    std::lock_guard lock(impl_->mu);
    impl_->port = acc.local_endpoint(ec).port();
    impl_->acceptor.emplace(std::move(acc));
    return {};
  }
  return Fail(Errorf("listen tcp {}: no address to listen on", addr));
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->acceptor) return Fail(tavi::Error("http: Serve called before Listen"));
    if (impl_->ShuttingDown() || impl_->serving) return Fail(ErrServerClosed);
    impl_->serving = true;
  }
  asio::co_spawn(impl_->acceptStrand, impl_->AcceptLoop(), [](std::exception_ptr e) {
    if (e) log::Printf("http: accept loop ended by an exception");
  });
  // Nothing a client sends may end the process: an exception that escapes a completion handler
  // is logged and the loop goes on.
  auto runLoop = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Printf("http: I/O loop: {}", e.what());
      } catch (...) {
        log::Printf("http: I/O loop: unknown exception");
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->opts.ioThreads; ++i) extra.emplace_back(runLoop);
  runLoop();
  for (auto& t : extra) t.join();
  return Fail(ErrServerClosed);
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  ServerCore& im = *impl_;
  std::vector<std::function<void()>> hooks;
  bool serving;
  {
    std::lock_guard lock(im.mu);
    if (!im.shuttingDown.exchange(true)) hooks = im.onShutdown;
    // A second call waits for the first one's work to end.
    serving = im.serving;
  }
  for (auto& fn : hooks) fn();

  if (!serving) {
    std::lock_guard lock(im.mu);
    if (im.acceptor) {
      boost::system::error_code ec;
      im.acceptor->close(ec);
    }
    im.shutdownDone = true;
    return {};
  }

  asio::post(im.acceptStrand, [&im] {
    boost::system::error_code ec;
    if (im.acceptor) im.acceptor->close(ec);
  });

  for (auto& s : im.Snapshot()) s->BeginShutdown();

  bool timedOut = false;
  {
    std::unique_lock lock(im.mu);
    timedOut = !im.cv.wait_until(lock, deadline, [&] { return im.sessions.empty(); });
  }
  size_t cut = 0;
  if (timedOut) {
    auto rest = im.Snapshot();
    cut = rest.size();
    for (auto& s : rest) s->ForceClose();
    rest.clear();
    // Handlers still running see their connection fail or their wait cancelled and return; only
    // then may the caller close what they use.
    std::unique_lock lock(im.mu);
    im.cv.wait(lock, [&] { return im.sessions.empty(); });
  }
  im.ioc.stop();
  {
    std::lock_guard lock(im.mu);
    im.shutdownDone = true;
  }
  if (timedOut) {
    return Fail(tavi::Error(ErrShutdownTimeout, fmt::format("{}: {} connections cut", ErrShutdownTimeout.text, cut)));
  }
  return {};
}

}  // namespace tavi::http
