/*
 * Runs a small HTTPS server on one background thread, with one coroutine accepting connections and
 * another serving each of them. A connection goes through the TLS handshake, one request read and
 * one handler call, and the reply's action then decides whether it is answered, dropped or left
 * hanging. The handler and the list of hanging timers are used on that thread, so other threads
 * reach the list by posting to the io_context. Start does all setup that can fail before it
 * creates the thread, and the destructor stops the io_context and joins.
 */
#include "fakehub/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <list>
#include <thread>

namespace orv::testbed::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, hence the "auto [ec, ...]" pattern below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Telemetry batches are the largest bodies; this is far above any of them.
constexpr uint64_t kBodyLimit = 64ull << 20;
// A client that connects and then says nothing must not hold a connection
// for ever; the hang fault turns this off on purpose.
constexpr auto kIdleLimit = 30s;
constexpr auto kShutdownLimit = 2s;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so a char above 127 must go through unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct TlsServer::Impl {
  // Declared first so it outlives the connections that the io_context still
  // holds when it is destroyed.
  Handler handler;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Timers of hanging connections; touched only on the server's thread.
  std::list<std::weak_ptr<asio::steady_timer>> hung;
  // Written before the thread starts and only read afterwards, so it needs no lock.
  uint16_t port = 0;
  std::thread thread;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
};

asio::awaitable<void> TlsServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;  // a connection that failed before it was ours
    }
    // Each connection gets its own coroutine, so a slow or hanging one does not keep the loop from
    // accepting the next.
    asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TlsServer::Impl::serve(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // The deadline is not renewed before the read, so handshake and request together must finish
  // within 30 seconds.
  tcp_layer.expires_after(kIdleLimit);
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait); ec) co_return;

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  // A body over the limit ends up here as a read error too: the connection closes without an
  // answer and the handler is not called.
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait); ec) co_return;
  const http::request<http::string_body>& req = parser.get();

  Incoming in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  // When a header is repeated, the last value replaces the earlier ones.
  for (const auto& field : req) in.headers[lower(field.name_string())] = std::string(field.value());
  in.body = req.body();

  Reply reply;
  // An exception from the handler becomes a 500 carrying its text, so the client gets an answer
  // and the other connections go on.
  try {
    reply = handler(in);
  } catch (const std::exception& e) {
    reply = Reply{Reply::Action::kAnswer, 500, {{"Content-Type", "text/plain"}}, std::string("fakehub: ") + e.what()};
  }

  beast::error_code ignored;
  switch (reply.action) {
    case Reply::Action::kDrop:
      // Closes the TCP socket under the TLS layer, with no close_notify, so the client sees the
      // connection cut off.
      tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
      tcp_layer.socket().close(ignored);
      co_return;
    case Reply::Action::kHang: {
      tcp_layer.expires_never();
      // The expiry is the largest time point, so the wait ends through a cancel, not by time. The
      // coroutine owns the timer and the list holds only a weak pointer, which goes stale when the
      // connection is gone.
      auto timer = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
      hung.push_back(timer);
      co_await timer->async_wait(kAwait);
      tcp_layer.socket().close(ignored);
      co_return;
    }
    case Reply::Action::kAnswer:
      break;
  }

  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  // Each connection carries one request, so the client is told not to reuse it.
  res.keep_alive(false);
  res.body() = std::move(reply.body);
  // Sets Content-Length from the body, so it must follow the body assignment.
  res.prepare_payload();
  tcp_layer.expires_after(kIdleLimit);
  if (auto [ec, n] = co_await http::async_write(stream, res, kAwait); ec) co_return;
  // The client may close without its own close_notify; do not wait long.
  tcp_layer.expires_after(kShutdownLimit);
  co_await stream.async_shutdown(kAwait);
  tcp_layer.socket().close(ignored);
}

TlsServer::TlsServer() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<TlsServer>> TlsServer::start(const std::string& address, uint16_t port, const TestPki& pki,
                                                          Handler handler) {
  // An early error return destroys this object before its thread exists; the destructor checks for
  // that.
  std::unique_ptr<TlsServer> server(new TlsServer());
  Impl& im = *server->impl_;
  im.handler = std::move(handler);

  beast::error_code ec;
  im.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
  // Each step runs only while ec is clear, so the message reports the first failure.
  if (!ec) im.tls.use_certificate_chain(asio::buffer(pki.cert_pem), ec);
  if (!ec) im.tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem, ec);
  if (ec) return base::errorf("fakehub: TLS setup: {}", ec.message());

  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return base::errorf("fakehub: listen address {}: {}", address, ec.message());
  const tcp::endpoint endpoint(ip, port);
  im.acceptor.open(endpoint.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::errorf("fakehub: listen on {} port {}: {}", address, port, ec.message());
  // With port 0 the system picks a free one, so the real number is read back from the socket.
  im.port = im.acceptor.local_endpoint().port();

  // The accept loop is queued before run() starts, because run() returns at once when there is no
  // work. Impl stays at one heap address while the returned pointer moves, so the thread's
  // reference holds.
  asio::co_spawn(im.ioc, im.acceptLoop(), asio::detached);
  im.thread = std::thread([&im] { im.ioc.run(); });
  return server;
}

TlsServer::~TlsServer() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [im = impl_.get()] {
    beast::error_code ignored;
    im->acceptor.close(ignored);
  });
  // Connections still open (hanging ones included) are destroyed with the
  // io_context, never answered.
  impl_->ioc.stop();
  // The stop lets a handler call in progress finish, so the join can take that long. After it, the
  // handler is not called again.
  impl_->thread.join();
}

uint16_t TlsServer::port() const { return impl_->port; }

void TlsServer::releaseHung() {
  // Returns before the connections are closed. On the server's thread, each cancel wakes a waiting
  // serve(), which then closes its socket; a hang that begins later is not affected.
  asio::post(impl_->ioc, [im = impl_.get()] {
    for (auto& weak : im->hung) {
      if (auto timer = weak.lock()) timer->cancel();
    }
    im->hung.clear();
  });
}

}  // namespace orv::testbed::detail
