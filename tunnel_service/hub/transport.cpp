// The only translation unit that sees Asio and Beast. Every request runs on
// the calling thread in its own io_context; the caller's context closes the
// socket as soon as it ends.
#include "hub/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>

#include "base/clock.h"
#include "base/text.h"

namespace orv::hub::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace {

constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
// One budget for the wait from the sent request to the final header block; the body that follows
// has no time limit of its own.
constexpr auto kResponseHeadersLimit = std::chrono::seconds(15);
// The most body bytes taken in one read step.
constexpr size_t kChunk = 64 * 1024;

// Changes ASCII letters only and leaves other bytes alone, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "Post", "Get": how the request is named in its errors.
std::string opName(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  // parseUrl strips the brackets from an IPv6 address, so they are put back here: "::1" and 443
  // give "[::1]:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits at most keep `v` under 100000, so it cannot overflow. Zero passes here and is
  // refused by parseUrl.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Runs asynchronous steps one at a time on the calling thread. A step ends
// early when its deadline passes (the connection is closed) or when the
// context ends (the same, posted from whichever thread ended it).
class Runner {
 public:
  // The callback may run on another thread, so it only posts. The flags and the connection are
  // then touched inside run() on the calling thread, which is why they need no lock. The callbacks
  // hold `this`, so a Runner must stay where it was built.
  explicit Runner(const base::Context& ctx) : ctx_(ctx) {
    reg_ = ctx_.onDone([this] {
      asio::post(ioc_, [this] {
        cancelled_ = true;
        if (abort_) abort_();
      });
    });
  }

  asio::io_context& ioc() { return ioc_; }
  // What ends a running step early: closing its connection. I/O objects are
  // made after the Runner, so they are gone before its io_context.
  void setAbort(std::function<void()> abort) { abort_ = std::move(abort); }
  bool cancelled() const { return cancelled_; }
  bool timedOut() const { return timed_out_; }

  // `initiate` starts one operation with the given completion handler.
  template <class Initiate>
  error_code step(Initiate&& initiate, Deadline deadline) {
    // With the context already over, nothing is started. The flag is set by hand because the
    // posted handler may not have run yet.
    if (ctx_.done()) {
      cancelled_ = true;
      return asio::error::operation_aborted;
    }
    error_code result;
    // The variadic tail lets one handler serve operations that report a byte count and those, like
    // a handshake, that report only an error. Holding `result` by reference works because run()
    // does not return before this handler has finished.
    initiate([this, &result](error_code ec, auto&&...) {
      result = ec;
      // Without this, run() would wait for the timer to expire even though the operation is done.
      timer_.cancel();
    });
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([this](error_code ec) {
        // An error means the wait was cancelled because the operation finished first, so there is
        // no timeout to record.
        if (ec) return;
        timed_out_ = true;
        if (abort_) abort_();
      });
    }
    // run() leaves the io_context stopped once it is out of work, and a second run() would return
    // at once without this.
    ioc_.restart();
    // Returns when the operation and the timer wait have both completed. After an abort, the
    // closed connection makes the operation complete with an error, so the step still ends here.
    ioc_.run();
    return result;
  }

  // The context's own error once it ended.
  base::Error contextError() const {
    auto e = ctx_.err();
    return e ? *e : base::canceled();
  }

 private:
  // Held by reference, so the context must outlive the Runner.
  const base::Context& ctx_;
  std::function<void()> abort_;
  bool cancelled_ = false;
  bool timed_out_ = false;
  asio::io_context ioc_;
  asio::steady_timer timer_{ioc_};
  base::Context::Registration reg_;  // last: gone before the io_context
};

Deadline after(std::chrono::nanoseconds d) {
  // Taken from the steady clock, so setting the system time does not shift a deadline.
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

class BeastTransport final : public Transport {
 public:
  // A constructor has no result to return, so a trust store failure is kept in setup_error_ and
  // handed out by https requests; plain http still works. The extra certificates add to the
  // system's default ones and do not replace them.
  BeastTransport(DialFunc dial, std::string extra_ca_pem) : dial_(std::move(dial)), tls_(ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_verify_mode(ssl::verify_peer);
    error_code ec;
    tls_.set_default_verify_paths(ec);
    if (!ec && !extra_ca_pem.empty()) tls_.add_certificate_authority(asio::buffer(extra_ca_pem), ec);
    if (ec) setup_error_ = base::errorf("tls: trust store: {}", ec.message());
  }

  // Names the request in both kinds of failure: one that yields no response, and one that broke
  // off the body after the headers had arrived. In the second case the response still goes back,
  // with its status, headers and partial body.
  base::Result<Response> roundTrip(const base::Context& ctx, const Request& req) override {
    auto r = caught(ctx, req);
    if (!r) return base::wrap(r.error(), fmt::format("{} {}", opName(req.method), base::quote(req.url)));
    if (r->body_error) {
      r->body_error = base::wrap(*r->body_error, fmt::format("{} {}", opName(req.method), base::quote(req.url)));
    }
    return r;
  }

 private:
  // Asio reports a failure to make its own descriptors (out of them, say)
  // by throwing: that is a failed exchange like any other.
  base::Result<Response> caught(const base::Context& ctx, const Request& req) {
    try {
      return exchange(ctx, req);
    } catch (const std::exception& e) {
      return base::errorf("transport: {}", e.what());
    }
  }

  // Dials, hands the descriptor to Asio, does the TLS handshake for https and then leaves the HTTP
  // part to talk(), which is the same for both kinds of stream.
  base::Result<Response> exchange(const base::Context& ctx, const Request& req) {
    const Url& u = req.parsed;
    bool secure = u.scheme == "https";
    if (!secure && u.scheme != "http") return base::errorf("unsupported protocol scheme {}", base::quote(u.scheme));
    if (secure && setup_error_) return *setup_error_;

    auto fd = dial_(ctx, "tcp", joinHostPort(u.host, u.port));
    if (!fd) return fd.error();

    Runner run(ctx);
    tcp::socket sock(run.ioc());
    // Closing the socket is what makes a pending operation complete. The TLS stream below only
    // refers to this socket, so closing it ends TLS operations as well.
    run.setAbort([&sock] {
      error_code ignored;
      sock.close(ignored);
    });
    // Asio has to be told the protocol of a foreign descriptor, so the address family is asked of
    // the kernel; whatever is not IPv6 is taken as IPv4.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&sa), &len);
    error_code ec;
    sock.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
    if (ec) return base::errorf("socket: {}", ec.message());
    // Ownership moves only after assign() succeeded. Released earlier, the descriptor would leak
    // on the error path; not released at all, it would be closed twice.
    fd->release();

    if (!secure) return talk(run, sock, req);

    ssl::stream<tcp::socket&> stream(sock, tls_);
    // Servers are named by host names only; an address gets no SNI.
    error_code not_ip;
    // Used only as a test: an error means the host is a name and not an address.
    asio::ip::make_address(u.host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
    bool wrong_name = false;
    stream.set_verify_callback(
        [check = ssl::host_name_verification(u.host), &wrong_name](bool preverified, ssl::verify_context& vc) mutable {
          bool ok = check(preverified, vc);
          // The chain was accepted and only the host name failed. Remembering this gives the error
          // below its own wording.
          if (preverified && !ok) wrong_name = true;
          return ok;
        });
    ec = run.step([&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); },
                  after(kTLSHandshakeLimit));
    if (ec) {
      // The order matters: after a cancellation or a timeout, `ec` tells only of the closed
      // connection, so those causes are looked at before any certificate or TLS error.
      if (run.cancelled()) return run.contextError();
      if (run.timedOut()) return base::Error("net/http: TLS handshake timeout");
      if (wrong_name) return base::errorf("tls: failed to verify certificate: not valid for {}", base::quote(u.host));
      long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) {
        return base::errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
      }
      return base::errorf("tls: {}", ec.message());
    }
    return talk(run, stream, req);
  }

  // One HTTP/1.1 exchange over a ready stream: write the request, read header blocks up to the
  // final one, then collect the body. A failure before the final headers is returned as an error;
  // a later one goes into body_error next to what was received.
  template <class Stream>
  base::Result<Response> talk(Runner& run, Stream& stream, const Request& req) {
    http::request<http::string_body> msg;
    msg.version(11);
    msg.method_string(req.method);
    msg.target(req.parsed.target);
    msg.set(http::field::host, req.parsed.authority);
    msg.set(http::field::user_agent, "orvanesvc");
    // set() replaces a field of the same name. Request headers can therefore override the Host and
    // User-Agent above but not the Connection below, and a name given twice keeps its last value.
    for (const auto& [name, value] : req.headers) msg.set(name, value);
    msg.set(http::field::connection, "close");
    // A body that is present but empty still sends a Content-Length of 0; without a body the field
    // is not added.
    if (req.body) {
      msg.body() = *req.body;
      msg.content_length(req.body->size());
    }

    // No deadline here, so only the end of the context cuts a slow write short.
    error_code ec = run.step([&](auto handler) { http::async_write(stream, msg, std::move(handler)); }, std::nullopt);
    if (ec) return failure(run, ec, "write");

    // Lives across all the reads: bytes that arrive beyond one header block stay here for the next
    // parser or for the body.
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::buffer_body>> reading;
    // Interim answers (100 Continue, 103 Early Hints) come before the final
    // one, all within the same limit.
    const Deadline headers_by = after(kResponseHeadersLimit);
    for (;;) {
      // A parser handles a single message, so each answer gets a new one.
      reading.emplace();
      reading->body_limit(boost::none);  // the cap below drops the excess instead of failing
      reading->header_limit(1 << 20);
      ec = run.step([&](auto handler) { http::async_read_header(stream, buf, *reading, std::move(handler)); },
                    headers_by);
      if (ec) {
        if (run.timedOut()) return base::Error("net/http: timeout awaiting response headers");
        return failure(run, ec, "read");
      }
      const unsigned status = reading->get().result_int();
      // Everything outside 100 to 199 is final. So is 101, because after switching protocols no
      // further HTTP answer follows.
      if (status < 100 || status >= 200 || status == 101) break;
    }
    auto& parser = *reading;

    Response resp;
    resp.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      resp.headers.add(std::string(field.name_string()), std::string(field.value()));
    }

    std::vector<char> chunk(kChunk);
    while (!parser.is_done() && resp.body.size() < kMaxBody) {
      // Shrinks the last reads to what the cap still allows: with 10 bytes to go, room is 10 and
      // not 65536.
      size_t room = std::min(chunk.size(), kMaxBody - resp.body.size());
      // The parser writes to `data` and lowers `size` to the space left, so both are set anew
      // before each step.
      parser.get().body().data = chunk.data();
      parser.get().body().size = room;
      ec = run.step([&](auto handler) { http::async_read(stream, buf, parser, std::move(handler)); }, std::nullopt);
      // Space offered minus space left is what arrived: 65536 offered with 61440 left appends 4096
      // bytes. Appending before looking at `ec` keeps bytes that came along with an error.
      resp.body.append(chunk.data(), room - parser.get().body().size);
      // Only means that the chunk is full, and the next round offers it again.
      if (ec == http::error::need_buffer) continue;
      if (ec == ssl::error::stream_truncated) {
        // A peer that closes without a TLS goodbye: fine when the body runs to
        // the end of the connection.
        error_code eof;
        // Succeeds only if the body had no declared length and was not chunked. Otherwise `ec` is
        // still set, and the cut-off body is reported just below.
        parser.put_eof(eof);
        if (!eof) break;
      }
      if (ec) {
        resp.body_error = failure(run, ec, "read");
        break;
      }
    }
    return resp;
  }

  static base::Error failure(const Runner& run, const error_code& ec, std::string_view what) {
    // Once cancelled, `ec` merely reflects the closed socket, while the context's error says why
    // the request ended.
    if (run.cancelled()) return run.contextError();
    return base::errorf("{}: {}", what, ec.message());
  }

  DialFunc dial_;
  ssl::context tls_;
  std::optional<base::Error> setup_error_;
};

}  // namespace

// Splits an absolute URL into scheme, host, port, authority and request target. Any scheme of
// valid form is accepted here; exchange() is what limits it to http and https.
base::Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::errorf("parse {}: {}", base::quote(text), why); };
  // Refusing blanks and control characters keeps line breaks out of the request line and the Host
  // field. Read as unsigned, bytes from 0x80 up pass.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return bad("invalid character in URL");
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  Url u;
  u.scheme = lower(text.substr(0, sep));
  for (size_t i = 0; i < u.scheme.size(); ++i) {
    char c = u.scheme[i];
    // Digits, '+', '-' and '.' may appear in a scheme but not begin it.
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("first path segment in URL cannot contain colon");
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is dropped up to the last '@', so it reaches neither the dialed host nor the
  // Host field: "user@example:81" leaves "example:81".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  // The colons inside brackets belong to the address. "[::1]:8080" gives host "::1" and port
  // "8080", while the authority keeps its brackets for the Host field.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after_host = authority.substr(close + 1);
    if (!after_host.empty()) {
      if (after_host[0] != ':') return bad("invalid port after host");
      port = after_host.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host in URL");
  u.host = std::string(host);
  u.authority = std::string(authority);
  // An empty port, as in "example:", counts as none and gets the scheme's default.
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p || *p == 0) return bad(fmt::format("invalid port {} after host", base::quote(fmt::format(":{}", port))));
    u.port = *p;
  } else {
    // Port 0 marks a scheme without a known default; exchange() refuses such a scheme before
    // dialing.
    u.port = u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
  }
  // The fragment is not part of the request, so it is cut off before the target is formed.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // A target has to begin with a slash: an empty tail becomes "/" and "?a=1" becomes "/?a=1".
  u.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

std::unique_ptr<Transport> newTransport(DialFunc dial, std::string extra_ca_pem) {
  return std::make_unique<BeastTransport>(std::move(dial), std::move(extra_ca_pem));
}

}  // namespace orv::hub::detail
