#include "ladder/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/dial.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/udp.h"
#include "contract/signing.h"
#include "ladder/frames.h"
#include "wg/socket_binding.h"

namespace orv::ladder {

namespace {

constexpr size_t kHeaderLimit = 32768;  // the upgrade answer's header, as one buffer holds it
constexpr size_t kLocalBuffer = 65535;
constexpr auto kReadRetry = std::chrono::milliseconds(5);
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Datagrams handed to the kernel at once (one flush of kToLocalBatch).
constexpr size_t kSendBatch = 64;
// The node's datagrams collected before they go to the local socket.
constexpr size_t kToLocalBatch = 64;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Node bytes quoted in an error text are cut to this many bytes.
constexpr size_t kNodeTextLimit = 64;

// At most kNodeTextLimit bytes of `s`, not ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s) {
  if (s.size() <= kNodeTextLimit) return s;
  size_t n = kNodeTextLimit;
  for (size_t back = 0; back < 3 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

// Node bytes for an error text, quoted with escapes; "…" after the quote
// marks a cut.
std::string quoteNode(std::string_view s) {
  std::string_view c = cut(s);
  return base::quote(c) + (c.size() < s.size() ? "…" : "");
}

// Node bytes as they are when short and printable, else quoted as above, so
// that no control character or long junk reaches a log line.
std::string showNode(std::string_view s) {
  std::string plain = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') plain.push_back('\\');
    plain.push_back(ch);
  }
  plain.push_back('"');
  if (s.size() <= kNodeTextLimit && base::quote(s) == plain) return std::string(s);
  return quoteNode(s);
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The text of a failed TLS call; clears OpenSSL's error queue.
std::string sslFailure(SSL* ssl, int ret, int saved_errno) {
  int e = SSL_get_error(ssl, ret);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return "EOF";
  if (e == SSL_ERROR_SYSCALL && code == 0) return saved_errno != 0 ? base::errnoText(saved_errno) : "EOF";
  if (code != 0) {
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "unexpected EOF";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fmt::format("tls error {:#x}", code);
  }
  return fmt::format("tls error {}", e);
}

// Runs one TLS call until it completes, waiting on the socket as it asks.
template <class Op>
base::Result<int> sslCall(const base::Context& ctx, SSL* ssl, int fd, Op op) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = op();
    if (ret > 0) return ret;
    int saved = errno;
    int e = SSL_get_error(ssl, ret);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return base::Error(sslFailure(ssl, ret, saved));
    if (auto st = base::waitReady(ctx, fd, events); !st) return st.error();
  }
}

// One TCP connection to the first address of `address` that takes it, with
// `control` run on each socket before it connects. Left non-blocking: the
// TLS calls below wait on it under the context themselves.
base::Result<base::UniqueFd> dialTcp(const base::Context& ctx, const std::string& address, const ControlFunc& control) {
  auto fd = base::dialTcp(ctx, "tcp", address, {.control = control});
  if (!fd) return fd.error();
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Socket I/O for TLS with MSG_NOSIGNAL: a node that hangs up must not raise
// SIGPIPE in the service.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

BIO_METHOD* quietSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orv quiet socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::recv(fdOf(b), data, static_cast<size_t>(len), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// What the certificate check found; it replaces chain and name checks.
struct PinCheck {
  std::string pin;  // lower-cased
  std::optional<std::string> mismatch;
};

int verifyPin(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    check->mismatch = "the node presented no certificate";
    return 0;
  }
  int n = i2d_X509(leaf, nullptr);
  if (n <= 0) {
    check->mismatch = "the node presented no certificate";
    return 0;
  }
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  std::string got = contract::pinShA256(der);
  if (got != check->pin) {
    check->mismatch = "certificate fingerprint " + got.substr(0, 16) + "… is not the catalog pin";
    return 0;
  }
  return 1;
}

}  // namespace

base::Error makeStageError(std::string stage, std::string detail) {
  std::string text = "tls path: " + stage + ": " + detail;
  return base::Error::typed(std::move(text), StageError{std::move(stage), std::move(detail)});
}

const base::Error& errClosed() { return wg::errNetClosed(); }

// ---- the upgrade ----

namespace detail {

std::string upgradeRequest(const std::string& host, const std::string& key, const std::string& token) {
  return "GET /wg HTTP/1.1\r\n"
         "Host: " +
         host +
         "\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         key +
         "\r\n"
         "Sec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " +
         token +
         "\r\n"
         "\r\n";
}

std::string acceptKey(const std::string& key) {
  std::string input = key + kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr);
  return base::json::b64encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Upgrade checkAnswer(std::string_view header, const std::string& key) {
  Upgrade u;
  std::vector<std::string_view> lines;
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) {
    u.error = base::Error("malformed HTTP response \"\"");
    return u;
  }
  // "HTTP/1.1 101 Switching Protocols"
  std::string_view status_line = lines[0];
  size_t sp = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || sp == std::string_view::npos) {
    u.error = base::Error("malformed HTTP response " + quoteNode(status_line));
    return u;
  }
  std::string_view code = status_line.substr(sp + 1);
  code = code.substr(0, code.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      code[0] == '0') {
    u.error = base::Error("malformed HTTP status code " + quoteNode(code));
    return u;
  }
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::optional<std::string> accept;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      u.error = base::Error("malformed MIME header line: " + showNode(line));
      return u;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!accept && base::equalFoldAscii(name, "Sec-WebSocket-Accept")) accept = std::string(value);
  }
  u.status = status;
  if (status != 101) {
    u.error = base::errorf("answer {} instead of 101", status);
  } else if (!accept || *accept != acceptKey(key)) {
    u.error = base::Error("Sec-WebSocket-Accept does not match the request key");
  }
  return u;
}

}  // namespace detail

namespace {

// Where the answer's header ends (past its blank line), or npos.
size_t headerEnd(std::string_view buf) {
  size_t start = 0;
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buf.substr(start, nl - start);
    if (line.empty() || line == "\r") return nl + 1;
    start = nl + 1;
  }
  return std::string_view::npos;
}

detail::Upgrade wsUpgrade(const base::Context& ctx, SSL* ssl, int fd, const std::string& host,
                          const std::string& token) {
  detail::Upgrade u;
  if (hasControl(host) || hasControl(token)) {
    // They come from the backend; a line break would forge headers.
    u.error = base::Error("the request would carry a control character");
    return u;
  }
  std::string key = base::json::b64encode(base::crypto::randomBytes(16));
  std::string request = detail::upgradeRequest(host, key, token);
  size_t sent = 0;
  while (sent < request.size()) {
    auto n = sslCall(ctx, ssl, fd,
                     [&] { return SSL_write(ssl, request.data() + sent, static_cast<int>(request.size() - sent)); });
    if (!n) {
      base::crypto::wipe(request.data(), request.size());
      u.error = n.error();
      return u;
    }
    sent += static_cast<size_t>(*n);
  }
  base::crypto::wipe(request.data(), request.size());

  std::string buf;
  char chunk[4096];
  for (;;) {
    auto n = sslCall(ctx, ssl, fd, [&] { return SSL_read(ssl, chunk, sizeof chunk); });
    if (!n) {
      u.error = n.error();
      return u;
    }
    buf.append(chunk, static_cast<size_t>(*n));
    size_t end = headerEnd(buf);
    if (end != std::string::npos && end <= kHeaderLimit) {
      u = detail::checkAnswer(std::string_view(buf).substr(0, end), key);
      u.rest = buf.substr(end);
      return u;
    }
    if (buf.size() >= kHeaderLimit) {
      u.error = base::errorf("the answer's header is longer than {} bytes", kHeaderLimit);
      return u;
    }
  }
}

}  // namespace

// ---- one connection ----

struct Bridge::Conn {
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  base::UniqueFd fd;
  // Ends when the connection fails; the first reason given stays.
  base::Context done = base::Context::withCancel(base::Context::background());
  std::string in;                 // bytes read but not yet handled
  std::atomic<size_t> unsent{0};  // bytes of frames not yet written, as the pump last saw them
  std::jthread pump;

  void fail(const base::Error& why) const { done.cancel(why); }
};

namespace {

base::Result<std::shared_ptr<Bridge::Conn>> dialBridge(const base::Context& parent, const BridgeConfig& cfg) {
  base::Clock& clock = cfg.clock != nullptr ? *cfg.clock : base::machineClock();
  auto timeout = cfg.timeout.count() > 0 ? cfg.timeout : std::chrono::nanoseconds(kDefaultOpenTimeout);
  base::Context ctx = base::Context::withTimeout(parent, clock, timeout);
  struct EndSub {
    base::Context& c;
    ~EndSub() { c.cancel(); }
  } end_sub{ctx};

  auto fd = dialTcp(ctx, cfg.address, cfg.control);
  if (!fd) return makeStageError("tcp", fd.error().text());

  auto conn = std::make_shared<Bridge::Conn>();
  conn->fd = std::move(*fd);
  PinCheck check{lower(cfg.pin_sh_a256), std::nullopt};
  conn->tls_ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* tctx = conn->tls_ctx.get();
  static const unsigned char kAlpn[] = "\x08http/1.1";
  if (tctx == nullptr || SSL_CTX_set_min_proto_version(tctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(tctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(tctx, kAlpn, sizeof kAlpn - 1) != 0) {
    ERR_clear_error();
    return makeStageError("tls", "cannot set up TLS");
  }
  SSL_CTX_set_verify(tctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(tctx, verifyPin, &check);
  SSL_CTX_set_session_cache_mode(tctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(tctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Several records per socket read. The pump reads until the TLS layer
  // wants more before it waits on the socket, so nothing waits unseen in the
  // read-ahead buffer.
  SSL_CTX_set_read_ahead(tctx, 1);
  SSL_CTX_set_default_read_buffer_len(tctx, 65536);
  conn->ssl.reset(SSL_new(tctx));
  SSL* ssl = conn->ssl.get();
  BIO* bio = ssl != nullptr ? BIO_new(quietSocketMethod()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return makeStageError("tls", "cannot set up TLS");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(conn->fd.get())));
  SSL_set_bio(ssl, bio, bio);
  // No server name: the hello carries nothing that names the node.
  auto hs = sslCall(ctx, ssl, conn->fd.get(), [&] { return SSL_connect(ssl); });
  if (hs && SSL_get0_peer_certificate(ssl) == nullptr) check.mismatch = "the node presented no certificate";
  if (check.mismatch) return makeStageError("pin", *check.mismatch);
  if (!hs) return makeStageError("tls", hs.error().text());
  // The callback's argument lives on this stack.
  SSL_CTX_set_cert_verify_callback(tctx, nullptr, nullptr);

  auto up = wsUpgrade(ctx, ssl, conn->fd.get(), cfg.address, cfg.token);
  if (up.error) {
    return makeStageError("upgrade", up.status != 0 ? fmt::format("upgrade {}", up.status) : up.error->text());
  }
  conn->in = std::move(up.rest);
  return conn;
}

}  // namespace

// ---- the bridge ----

Bridge::Bridge(std::shared_ptr<const BridgeConfig> cfg, base::UniqueFd udp, uint16_t port)
    : cfg_(std::move(cfg)),
      allow_(cfg_->allow_sender),
      clock_(cfg_->clock != nullptr ? cfg_->clock : &base::machineClock()),
      udp_(std::move(udp)),
      port_(port),
      life_(base::Context::withCancel(base::Context::background())),
      queued_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Bridge::~Bridge() { close(); }

base::Result<std::shared_ptr<Bridge>> openBridge(const base::Context& ctx, BridgeConfig cfg) {
  auto shared = std::make_shared<const BridgeConfig>(std::move(cfg));
  auto conn = dialBridge(ctx, *shared);
  if (!conn) return conn.error();

  base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid()) return base::Error("listen udp4 127.0.0.1:0: socket: " + base::errnoText(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Error("listen udp4 127.0.0.1:0: bind: " + base::errnoText(errno));
  }
  // The device writes in bursts of up to its whole batch: the default buffer
  // would drop some of one.
  base::growUdpBuffers(udp.get());
  // Datagrams the device sent as one stay one message here; without it they
  // are read one by one.
  (void)base::receiveUdpRuns(udp.get());
  std::shared_ptr<Bridge> b(new Bridge(std::move(shared), std::move(udp), ntohs(local.sin_port)));
  if (!b->queued_.valid()) return base::Error("eventfd: " + base::errnoText(errno));
  b->conn_ = *conn;
  // Without either thread there is no link: closing `b` ends what started.
  auto reader = base::startThread("tls bridge reader", [raw = b.get()] { raw->readLocal(); });
  if (!reader.ok()) return reader.error();
  b->reader_ = std::move(*reader);
  if (base::Status s = b->start(*conn); !s.ok()) return s.error();
  return b;
}

void Bridge::readLocal() {
  base::Clock& clock = *clock_;
  // The device sends its datagrams in bursts: they are read a burst at a time
  // (several of one size in a message, when the device sent them as one) and
  // queued for the pump under one lock and one wake-up.
  constexpr size_t kSlots = 8;
  auto storage = std::make_unique_for_overwrite<char[]>(kSlots * kLocalBuffer);
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage from[kSlots];
  alignas(cmsghdr) char control[kSlots][CMSG_SPACE(sizeof(int))];
  size_t segment[kSlots];
  bool ours[kSlots];
  pollfd p[2] = {{udp_.get(), POLLIN, 0}, {life_.fd(), POLLIN, 0}};
  while (!life_.done()) {
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      read_errors_.fetch_add(1);
      (void)clock.sleep(life_, kReadRetry);
      continue;
    }
    if (life_.done()) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    std::memset(msgs, 0, sizeof msgs);
    for (size_t i = 0; i < kSlots; ++i) {
      iov[i] = {storage.get() + i * kLocalBuffer, kLocalBuffer};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int got = ::recvmmsg(udp_.get(), msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      read_errors_.fetch_add(1);
      (void)clock.sleep(life_, kReadRetry);
      continue;
    }
    for (int i = 0; i < got; ++i) {
      size_t len = msgs[i].msg_len;
      segment[i] = base::udpRunSegment(msgs[i].msg_hdr, len);
      uint64_t count = segment[i] == 0 ? 1 : (len + segment[i] - 1) / segment[i];  // datagrams in the message
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&from[i]);
      uint16_t sender = ntohs(sin->sin_port);
      ours[i] =
          from[i].ss_family == AF_INET && sin->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && allow_ && allow_(sender);
      if (!ours[i]) {
        foreign_.fetch_add(count);
        continue;
      }
      from_local_.fetch_add(count);
      peer_.store(sender);
    }
    bool queued = false;
    std::lock_guard lk(qmu_);
    for (int i = 0; i < got; ++i) {
      if (!ours[i]) continue;
      std::string_view msg(storage.get() + static_cast<size_t>(i) * kLocalBuffer, msgs[i].msg_len);
      queued = detail::queueMessage(out_, msg, segment[i], kQueueLimit) || queued;
    }
    if (queued) {
      uint64_t one = 1;
      (void)!::write(queued_.get(), &one, sizeof one);
    }
  }
}

bool detail::queueMessage(Bridge::Datagrams& queue, std::string_view message, size_t segment, size_t limit) {
  if (segment == 0 || segment >= message.size()) segment = message.size();
  bool added = false;
  size_t off = 0;
  do {
    if (queue.sizes.size() >= limit) break;
    size_t n = std::min(segment, message.size() - off);
    queue.bytes.append(message.substr(off, n));
    queue.sizes.push_back(static_cast<uint32_t>(n));
    off += n;
    added = true;
  } while (off < message.size());
  return added;
}

void Bridge::takeQueued(Datagrams& into) {
  into.clear();
  uint64_t count = 0;
  std::lock_guard lk(qmu_);
  (void)!::read(queued_.get(), &count, sizeof count);
  std::swap(into, out_);
}

void Bridge::toLocal(const Datagrams& batch) {
  from_node_.fetch_add(batch.sizes.size());
  uint16_t port = static_cast<uint16_t>(peer_.load());
  if (port == 0 || batch.sizes.empty()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const size_t total = batch.sizes.size();
  iovec iov[kSendBatch];
  size_t done = 0;
  size_t at = 0;  // offset of datagram `done` in batch.bytes
  char* data = const_cast<char*>(batch.bytes.data());
  // Moves past `count` datagrams from `done`, sent or dropped.
  auto advance = [&](size_t count) {
    for (size_t k = 0; k < count; ++k) at += batch.sizes[done + k];
    done += count;
  };
  while (done < total) {
    const size_t n = std::min(total - done, kSendBatch);
    for (size_t i = 0, off = at; i < n; off += batch.sizes[done + i], ++i) iov[i] = {data + off, batch.sizes[done + i]};
    const bool segment = segment_.load(std::memory_order_relaxed);
    const base::UdpSent r = base::sendUdpDatagrams(udp_.get(), {iov, n}, reinterpret_cast<const sockaddr*>(&to),
                                                   sizeof to, segment, MSG_DONTWAIT);
    advance(r.sent);
    if (r.error == 0) continue;
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) return;  // the device is behind: dropped, as a datagram may be
    // A message the kernel will not take as one goes datagram by datagram
    // from now on; one it will not take at all (too big) is dropped.
    if (segment && r.refused > 1 && (r.error == EIO || r.error == EINVAL)) {
      segment_.store(false);
      continue;
    }
    advance(r.refused);
  }
}

// The pump of one connection: datagrams from the queue become frames to the
// node, frames from the node become datagrams to the device. Only this thread
// touches the connection's TLS state. Datagrams and ping answers share one
// bound of unsent bytes: past it datagrams wait in the queue (and are dropped
// there) and a ping stays unread, so a node that pings and never reads holds
// the link at the bound until the stall limit ends it.
base::Status Bridge::start(const std::shared_ptr<Conn>& conn) {
  auto pump = base::startThread("tls bridge pump", [this, c = conn.get()] {
    SSL* ssl = c->ssl.get();
    int fd = c->fd.get();
    std::string out;
    char chunk[16384];
    base::Clock& clock = *clock_;
    // Reused from batch to batch: datagrams taken from the queue and the
    // node's datagrams on their way to the local socket.
    Datagrams taken;
    Datagrams to_local;
    // When the node last took bytes or the unsent bytes were under the bound;
    // `stall` wakes the pump when that may have become too long ago.
    base::MonoTime moved = clock.mono();
    std::optional<base::Context> stall;

    auto flush_local = [&] {
      toLocal(to_local);
      to_local.clear();
    };

    // Handles the whole frames at the front of `in`; false when a ping has to
    // wait for room, or the link failed.
    auto handle = [&](bool& answered) {
      size_t used = 0;
      bool room = true;
      for (;;) {
        ws::FrameView r = ws::peekFrame(std::string_view(c->in).substr(used));
        if (r.kind == ws::ReadResult::Kind::kNeedMore) break;
        if (r.kind == ws::ReadResult::Kind::kFailed) {
          c->fail(*r.error);
          break;
        }
        if (r.opcode == ws::kPing && out.size() >= kUnsentLimit) {
          room = false;
          break;
        }
        used += r.used;
        if (r.opcode == ws::kBinary) {
          size_t at = to_local.bytes.size();
          to_local.bytes.append(r.payload);
          if (r.masked) ws::applyMask(to_local.bytes.data() + at, to_local.bytes.data() + at, r.payload.size(), r.mask);
          to_local.sizes.push_back(static_cast<uint32_t>(r.payload.size()));
          if (to_local.sizes.size() >= kToLocalBatch) flush_local();
        } else if (r.opcode == ws::kClose) {
          c->fail(base::Error("the node closed the connection"));
          break;
        } else if (r.opcode == ws::kPing) {
          std::string payload(r.payload);
          if (r.masked) ws::applyMask(payload.data(), payload.data(), payload.size(), r.mask);
          out += ws::clientFrame(ws::kPong, payload);
          answered = true;
        }
      }
      c->in.erase(0, used);
      return room && !c->done.done();
    };

    while (!c->done.done()) {
      if (out.size() < kUnsentLimit) {
        takeQueued(taken);
        if (!taken.sizes.empty()) {
          // One draw of randomness for the whole batch: a fresh mask per frame.
          std::string masks = base::crypto::randomBytes(4 * taken.sizes.size());
          size_t at = 0;
          for (size_t i = 0; i < taken.sizes.size(); ++i) {
            std::array<uint8_t, 4> mask{};
            std::memcpy(mask.data(), masks.data() + 4 * i, 4);
            ws::appendClientFrame(out, ws::kBinary, std::string_view(taken.bytes).substr(at, taken.sizes[i]), mask);
            at += taken.sizes[i];
          }
        }
      }
      bool want_out = false;
      bool wrote = false;
      while (!out.empty()) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(ssl, out.data(), static_cast<int>(std::min<size_t>(out.size(), INT_MAX)));
        if (n > 0) {
          out.erase(0, static_cast<size_t>(n));
          wrote = true;
          continue;
        }
        int saved = errno;
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) want_out = true;
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) c->fail(base::Error(sslFailure(ssl, n, saved)));
        break;
      }
      if (c->done.done()) break;

      // Frames a waiting ping held back come first, then whatever arrived.
      bool answered = false;
      bool room = handle(answered);
      while (room) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          int saved = errno;
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE) want_out = true;
          if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) c->fail(base::Error(sslFailure(ssl, n, saved)));
          break;
        }
        c->in.append(chunk, static_cast<size_t>(n));
        room = handle(answered);
      }
      flush_local();
      if (c->done.done()) break;
      c->unsent.store(out.size());

      auto now = clock.mono();
      if (wrote || out.size() < kUnsentLimit) moved = now;
      if (stall && stall->done()) stall.reset();
      if (out.size() >= kUnsentLimit) {
        if (now - moved >= kStallLimit) {
          c->fail(base::errorf("the node stopped reading: {} bytes unsent for {}", out.size(),
                               base::durationText(kStallLimit)));
          break;
        }
        if (!stall) {
          stall = base::Context::withTimeout(base::Context::background(), clock, kStallLimit - (now - moved));
        }
      }
      if (answered) continue;  // write the pong before waiting

      pollfd p[4] = {{fd, static_cast<short>((room ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0},
                     {c->done.fd(), POLLIN, 0},
                     {out.size() < kUnsentLimit ? queued_.get() : -1, POLLIN, 0},
                     {stall ? stall->fd() : -1, POLLIN, 0}};
      if (::poll(p, 4, -1) < 0 && errno != EINTR) c->fail(base::Error("poll: " + base::errnoText(errno)));
    }
    c->unsent.store(out.size());
    // Best effort: tell the node, then let go of the socket.
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
    ::shutdown(fd, SHUT_RDWR);
  });
  if (!pump.ok()) return pump.error();
  conn->pump = std::move(*pump);
  return {};
}

void Bridge::retire(std::shared_ptr<Conn> conn) {
  if (!conn) return;
  if (conn->pump.get_id() == std::this_thread::get_id()) {
    // Called from the pump itself (a done() callback): it ends on its own.
    std::lock_guard lk(mu_);
    retired_.push_back(std::move(conn));
    return;
  }
  if (conn->pump.joinable()) conn->pump.join();
}

base::Status Bridge::reconnect(const base::Context& ctx) {
  std::shared_ptr<const BridgeConfig> cfg;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errClosed();
    cfg = cfg_;
  }
  auto fresh = dialBridge(ctx, *cfg);
  if (!fresh) return fresh.error();
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errClosed();  // the new connection goes with `fresh`
    old = std::exchange(conn_, *fresh);
  }
  // Outside the lock: failing runs the done() callbacks.
  old->fail(base::Error("replaced by a new connection"));
  retire(std::move(old));
  Datagrams stale;  // datagrams meant for the old connection
  takeQueued(stale);
  std::unique_lock lk(mu_);
  // A pump starts only under the lock and never after close(), which joins
  // whatever pump it finds.
  if (closed_) return errClosed();
  if (base::Status s = start(*fresh); !s.ok()) {
    lk.unlock();
    (*fresh)->fail(s.error());  // outside the lock, as above
    return s;
  }
  return {};
}

void Bridge::updateConfig(BridgeConfig cfg) {
  auto next = std::make_shared<const BridgeConfig>(std::move(cfg));
  std::lock_guard lk(mu_);
  cfg_ = std::move(next);
}

base::Context Bridge::done() const {
  std::lock_guard lk(mu_);
  return conn_->done;
}

std::optional<base::Error> Bridge::err() const {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  if (!c->done.done()) return std::nullopt;
  return c->done.cause();
}

void Bridge::close() {
  std::shared_ptr<Conn> c;
  std::vector<std::shared_ptr<Conn>> retired;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    c = conn_;
  }
  c->fail(errClosed());
  retire(c);
  {
    std::lock_guard lk(mu_);
    retired.swap(retired_);
  }
  for (auto& r : retired) retire(std::move(r));
  life_.cancel();
  if (reader_.joinable()) reader_.join();
  udp_.reset();
}

std::string Bridge::localAddr() const { return fmt::format("127.0.0.1:{}", port_); }

Bridge::Counters Bridge::counters() const {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  return {from_local_.load(), from_node_.load(), read_errors_.load(), foreign_.load(), c->unsent.load()};
}

std::string Bridge::stats() const {
  Counters k = counters();
  std::string s =
      fmt::format("local→node={} node→local={} local_read_errors={}", k.from_local, k.from_node, k.read_errors);
  if (k.foreign != 0) s += fmt::format(" foreign={}", k.foreign);
  return s;
}

}  // namespace orv::ladder
