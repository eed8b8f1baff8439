// A thread per connection, plain OpenSSL over non-blocking sockets and poll.
// The framing here is written apart from the client's on purpose, so that a
// test does not check the client against its own mistakes.
#include "nodebridge/nodebridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "base/udp.h"
#include "contract/signing.h"

namespace orv::testbed {

namespace {

// acceptKey appends this to the client's key before hashing. The client does the same sum on its
// side, so one changed character would make every upgrade fail.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr size_t kSlots = 16;        // messages read from the target per call
constexpr size_t kSlotSize = 65535;  // one message: a datagram, or several read as one
constexpr int kReadsPerTurn = 4;     // TLS records read before the other direction's turn

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtx = std::shared_ptr<SSL_CTX>;

// Computes the Sec-WebSocket-Accept value: SHA-1 over the key followed by the GUID, then base64.
// The digest is 20 bytes, so the result has 28 characters. The key is hashed as the text the
// client sent, without decoding it first.
std::string acceptKey(const std::string& key) {
  std::string in = key + kGuid;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_sha1(), nullptr);
  return base::json::b64encode(std::string_view(reinterpret_cast<const char*>(d), n));
}

// Looks through the lines of the request for a header, ignoring case in the name. The first match
// wins. A missing header and one with an empty value both give an empty string.
std::string headerValue(const std::string& request, const std::string& name) {
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string line = request.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    // The colon must stand right after the name: "Sec-WebSocket-Key" has 17 characters, so only a
    // line with its first colon at index 17 is compared. A longer name with the same beginning
    // does not match.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return {};
}

// OpenSSL calls this during SSL_accept, before a version or ALPN protocol is settled. It writes
// into the Hello that serve hung on the SSL object, and it does not refuse anyone, so what was
// offered is recorded even if the handshake fails later.
int onHello(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  auto* hello = static_cast<NodeBridge::Hello*>(SSL_get_app_data(ssl));
  const unsigned char* p = nullptr;
  size_t n = 0;
  hello->sni = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1 && n >= 2) {
    // The ALPN body opens with a two-byte list length, which is skipped, and then holds names with
    // a one-byte length each. For 00 09 08 "http/1.1", n is 11: the length 8 is read at index 2
    // and the name fills indexes 3 to 10.
    size_t i = 2;
    while (i < n) {
      size_t len = p[i++];
      if (i + len > n) break;
      hello->alpn.emplace_back(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &n) == 1 && n >= 1) {
    // Here the list length is one byte, followed by two-byte versions. The body 04 03 04 03 03
    // yields 0x0304 at index 1 and 0x0303 at index 3. The loop ends at whichever comes first, the
    // stated length or the end of the body.
    for (size_t i = 1; i + 1 < n && i < 1 + size_t{p[0]}; i += 2)
      hello->versions.push_back(uint16_t(p[i] << 8 | p[i + 1]));
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Picks "http/1.1" wherever it stands in the client's list. Without it the handshake goes on with
// no protocol selected, so Hello::alpn_selected stays empty.
int onAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

base::Result<SslCtx> makeCtx(const TestPki& pki, bool tls12_only) {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()), SslCtxFree());
  if (!ctx) return base::Error("nodebridge: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(pki.cert_pem.data(), int(pki.cert_pem.size())),
                                               BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(pki.key_pem.data(), int(pki.key_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  // Both SSL_CTX_use calls take a reference of their own, so the smart pointers may free theirs on
  // return. The error queue belongs to the thread and is emptied before the failure is reported.
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("nodebridge: certificate or key unusable");
  }
  SSL_CTX_set_client_hello_cb(ctx.get(), onHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), onAlpn, nullptr);
  // With partial writes SSL_write may return a short count, which writeAll and floodPings add to
  // their offset before calling again.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Several records per socket read.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // Bytes that OpenSSL has already pulled in no longer show up in poll on the socket. That is why
  // relay asks SSL_has_pending before it sleeps.
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 65536);
  return ctx;
}

bool parseIpv4(const std::string& address, sockaddr_in& out) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  return inet_pton(AF_INET, address.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

}  // namespace

// Hashes the DER bytes rather than the PEM text, so line breaks or text around the certificate do
// not change the pin. A PEM that holds no readable certificate gives an empty string.
std::string certificatePin(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. It is copied into a string and
  // then has to go back through OPENSSL_free.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return contract::pinShA256(bytes);
}

// State shared by the test's thread, the acceptor and one thread per connection. The fields from
// ctx down to frames, and conns, are guarded by mu. opts, target, listener and port are set before
// the acceptor starts and only read afterwards, so they need no lock. Where both locks are needed,
// mu is taken before a connection's own.
struct NodeBridge::Impl {
  Options opts;
  sockaddr_in target{};
  base::UniqueFd listener;
  // Written once by the destructor and not read by anyone, so it stays readable and wakes all the
  // threads that poll it, however many there are.
  base::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  uint16_t port = 0;

  mutable std::mutex mu;
  SslCtx ctx;
  std::string pin;
  Answer answer = Answer::kUpgrade;
  std::string raw_answer;
  size_t flood_bytes = 0;  // 0 = relay as usual
  Flood flood;
  std::vector<Seen> seen;
  std::vector<Frame> frames;

  // One accepted client. Its SSL object lives on the connection thread's stack and is used by that
  // thread alone; other threads reach the connection through inject, drop and wake.
  struct Conn {
    base::UniqueFd fd;
    base::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex mu;
    std::string inject;  // bytes for the pump to write
    // A flag apart from wake, because wake also announces injected bytes and gets drained. The
    // flag is not cleared again, so a drop cannot be lost that way.
    std::atomic<bool> drop{false};
    std::atomic<bool> live{false};
    std::jthread thread;
  };
  // Entries stay here after their connection has ended, until the destructor takes the list. The
  // threads hold plain pointers to their Conn and rely on this.
  std::list<std::shared_ptr<Conn>> conns;  // under mu
  std::jthread acceptor;

  bool stopping() const {
    pollfd p{stop.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Waits for `events` on fd, or for stop, drop or an injection; false on stop or drop.
  bool wait(Conn& c, short events) {
    pollfd p[3] = {{c.fd.get(), events, 0}, {stop.get(), POLLIN, 0}, {c.wake.get(), POLLIN, 0}};
    // An interrupted poll leaves the zeros in revents, so the result is true and the caller simply
    // tries again. True therefore means "try once more", not that the socket is ready.
    if (::poll(p, 3, -1) < 0 && errno != EINTR) return false;
    return p[1].revents == 0 && !c.drop.load();
  }

  // Runs one TLS call to completion; false on failure, stop or drop.
  template <class Op>
  int sslDo(Conn& c, SSL* ssl, Op op) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue. A leftover entry from an earlier
      // call would turn a plain "want read" into a failure.
      ERR_clear_error();
      int r = op();
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      // The direction to wait for comes from OpenSSL, not from the operation: a read may need to
      // write first, and the other way round. A clean close by the client ends up in the last
      // branch, so callers see it as -1 too.
      if (e == SSL_ERROR_WANT_READ) {
        if (!wait(c, POLLIN)) return -1;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!wait(c, POLLOUT)) return -1;
      } else {
        ERR_clear_error();
        return -1;
      }
    }
  }

  bool writeAll(Conn& c, SSL* ssl, const std::string& bytes) {
    size_t off = 0;
    // An empty string returns true without touching the connection, so SSL_write is not called
    // with a length of zero.
    while (off < bytes.size()) {
      int n = sslDo(c, ssl, [&] { return SSL_write(ssl, bytes.data() + off, int(bytes.size() - off)); });
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  static std::string serverFrame(uint8_t opcode, const std::string& payload) {
    std::string f;
    appendServerFrame(f, opcode, payload);
    return f;
  }

  // Builds an unmasked frame with FIN set, as a server sends it. The length takes one byte up to
  // 125, then the marker 126 with two bytes, then 127 with eight, high byte first. A binary
  // payload of 300 bytes starts 82 7e 01 2c.
  static void appendServerFrame(std::string& f, uint8_t opcode, std::string_view payload) {
    f.push_back(char(0x80 | opcode));
    if (payload.size() <= 125) {
      f.push_back(char(payload.size()));
    } else if (payload.size() <= 0xffff) {
      f.push_back(char(126));
      f.push_back(char(payload.size() >> 8));
      f.push_back(char(payload.size()));
    } else {
      f.push_back(char(127));
      for (int s = 56; s >= 0; s -= 8) f.push_back(char(uint64_t(payload.size()) >> s));
    }
    f.append(payload);
  }

  // The whole life of a connection, on its own thread: handshake, request, the answer chosen by
  // the test, then relay or floodPings. Each path that gets past the handshake wait records one
  // Seen, and does so before the answer goes out, so a client that has its answer can count on
  // finding the entry.
  void serve(Conn& conn) {
    Conn* c = &conn;
    SslCtx use;
    {
      // Taking a share of the context keeps it alive for this connection while setCertificate puts
      // another in its place.
      std::lock_guard lk(mu);
      use = ctx;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(use.get()), SSL_free);
    Seen s;
    SSL_set_app_data(ssl.get(), &s.hello);
    SSL_set_fd(ssl.get(), c->fd.get());
    int ok = sslDo(*c, ssl.get(), [&] { return SSL_accept(ssl.get()); });
    SSL_set_app_data(ssl.get(), nullptr);
    auto record = [&] {
      std::lock_guard lk(mu);
      seen.push_back(s);
    };
    // A failed handshake is recorded too, with whatever onHello had collected; negotiated and
    // status stay 0.
    if (ok <= 0) {
      record();
      return;
    }
    s.hello.negotiated = SSL_version(ssl.get());
    const unsigned char* sel = nullptr;
    unsigned int sel_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &sel, &sel_len);
    s.hello.alpn_selected.assign(reinterpret_cast<const char*>(sel), sel_len);

    std::string buf;
    char chunk[4096];
    size_t end = std::string::npos;
    // The request may arrive in pieces, so the blank line is searched for after each read. Without
    // one, reading stops once 65536 bytes are held, and what came is recorded as the request.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos && buf.size() < 65536) {
      int n = sslDo(*c, ssl.get(), [&] { return SSL_read(ssl.get(), chunk, sizeof chunk); });
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
    }
    if (end == std::string::npos) {
      s.request = buf;
      record();
      return;
    }
    s.request = buf.substr(0, end + 4);
    // A client may send its first frames right behind the request. They are kept and handed to
    // relay, which parses them before it waits for the socket.
    std::string in = buf.substr(end + 4);
    Answer how;
    std::string raw;
    size_t flood_total = 0;
    {
      // The settings are copied once the request is complete, so a setAnswer made while the client
      // is still sending it applies to this connection. No lock is held during the writes that
      // follow.
      std::lock_guard lk(mu);
      how = answer;
      raw = raw_answer;
      flood_total = flood_bytes;
    }
    s.authorized = s.request.starts_with("GET /wg HTTP/1.1\r\n") &&
                   headerValue(s.request, "Authorization") == "Bearer " + opts.token;
    std::string key = headerValue(s.request, "Sec-WebSocket-Key");
    std::string reply;
    // Checked ahead of the other answers, so a client without the right token or request line gets
    // 401 in all modes, kSilent and kRaw included.
    if (!s.authorized || how == Answer::kRefuse401) {
      s.status = 401;
      reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\nunauthorized";
    } else if (how == Answer::kMalformed) {
      reply = "SSH-2.0-nothing-like-http\r\n\r\n";
    } else if (how == Answer::kRaw) {
      reply = raw;
    } else if (how == Answer::kSilent) {
      // Recorded before the wait, as no answer will follow. What the client sends from here on is
      // read and thrown away.
      record();
      while (wait(*c, POLLIN)) {
        if (SSL_read(ssl.get(), chunk, sizeof chunk) == 0) break;
        ERR_clear_error();
      }
      return;
    } else {
      s.status = 101;
      // The altered key still gives an accept value of the right form and length, so a client
      // notices only if it compares the value itself.
      std::string accept = acceptKey(how == Answer::kWrongAccept ? key + "x" : key);
      reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          accept + "\r\n\r\n";
    }
    record();
    // Live before the client can see the answer, so that a test injecting
    // right after the upgrade never finds the connection not yet relaying.
    c->live = s.status == 101;
    // The reply is written first and the status looked at second. With kMalformed and kRaw the
    // status is still 0, so the connection ends after the bytes are out, even if the raw bytes
    // were a proper 101.
    if (!writeAll(*c, ssl.get(), reply) || s.status != 101) {
      c->live = false;
      SSL_shutdown(ssl.get());
      return;
    }
    if (flood_total > 0) {
      floodPings(*c, ssl.get(), flood_total);
    } else {
      relay(*c, ssl.get(), std::move(in));
    }
    c->live = false;
    ERR_clear_error();
    SSL_shutdown(ssl.get());
  }

  // Datagrams to the target, sent as few messages as their sizes allow.
  struct ToTarget {
    int fd = -1;
    bool segment = true;  // UDP_SEGMENT taken so far
    // These point into relay's input buffer and own nothing. They must be flushed before that
    // buffer is erased from or appended to.
    std::vector<iovec> parts;

    void flush() {
      size_t done = 0;
      while (done < parts.size()) {
        const base::UdpSent r =
            base::sendUdpDatagrams(fd, std::span<const iovec>(parts).subspan(done), nullptr, 0, segment, 0);
        done += r.sent;
        if (r.error == 0) continue;
        // A group refused with these errors is tried again from the same place with segmentation
        // off, which then holds for the rest of the connection. With 10 parts, 4 sent and a group
        // of 6 refused, done is 4 and those 6 go out afresh.
        if (segment && r.refused > 1 && (r.error == EIO || r.error == EINVAL)) {
          segment = false;
          continue;
        }
        if (r.error == EAGAIN || r.error == EWOULDBLOCK) break;  // dropped, as a datagram may be
        done += r.refused;                                       // this one will not go: skip it
      }
      parts.clear();
    }
  };

  // Client frames to datagrams and back, until either side ends.
  void relay(Conn& c, SSL* ssl, std::string in) {
    // Each connection gets a UDP socket of its own. Connecting it fixes the destination, and the
    // kernel then passes on only datagrams that come from the target.
    base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!udp.valid() || ::connect(udp.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
    base::growUdpBuffers(udp.get());
    (void)base::receiveUdpRuns(udp.get());
    c.live = true;
    ToTarget to_target{udp.get(), true, {}};
    bool recording = true;
    std::string out;  // frames for the client, one write per batch of datagrams
    // About 1 MiB (16 times 65535 bytes), put on the heap instead of the thread's stack and left
    // unfilled, since recvmmsg overwrites what is used.
    auto storage = std::make_unique_for_overwrite<char[]>(kSlots * kSlotSize);
    mmsghdr msgs[kSlots];
    iovec iov[kSlots];
    alignas(cmsghdr) char control[kSlots][CMSG_SPACE(sizeof(int))];
    char chunk[16384];
    for (;;) {
      // Whole frames first: the upgrade's read may already hold some.
      size_t used = 0;
      for (;;) {
        std::string_view rest = std::string_view(in).substr(used);
        // A frame that is not whole yet breaks out with used unchanged, so its bytes stay in the
        // buffer and are parsed again once more have come.
        if (rest.size() < 2) break;
        auto u = [&](size_t i) { return uint8_t(rest[i]); };
        bool fin = (u(0) & 0x80) != 0;
        uint8_t opcode = u(0) & 0x0f;
        bool masked = (u(1) & 0x80) != 0;
        uint64_t len = u(1) & 0x7f;
        size_t pos = 2;
        // Client frames carry a mask after the length. For 82 fe 05 dc the seven-bit length is
        // 126, the two bytes after it give 1500, pos becomes 4, and the frame needs 4 + 4 + 1500 =
        // 1508 bytes.
        if (len == 126) {
          if (rest.size() < 4) break;
          len = uint64_t(u(2)) << 8 | u(3);
          pos = 4;
        } else if (len == 127) {
          if (rest.size() < 10) break;
          len = 0;
          for (size_t i = 2; i < 10; ++i) len = len << 8 | u(i);
          pos = 10;
        }
        // Refuses more than 1 MiB before need is added up, so an eight-byte length near the top of
        // its range cannot wrap the sum around. The connection ends without a close frame.
        if (len > (1u << 20)) return;
        size_t need = pos + (masked ? 4 : 0) + len;
        if (rest.size() < need) break;
        // Unmasked where it lies: the datagram is sent from the buffer.
        char* payload = in.data() + used + pos + (masked ? 4 : 0);
        if (masked) {
          const char* mask = in.data() + used + pos;
          // Done in place, so it must happen once per frame: applying the mask again would bring
          // the masked bytes back. That holds because incomplete frames have left the loop above
          // and used moves past this one below.
          for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
        }
        used += need;
        if (recording) {
          // Tests look at the first frames; a long transfer must not keep them all.
          constexpr size_t kRecordedFrames = 1024;
          std::lock_guard lk(mu);
          if (frames.size() < kRecordedFrames) {
            frames.push_back({fin, opcode, masked, std::string(payload, len)});
          } else {
            recording = false;
          }
        }
        // Binary frames become datagrams and a close is answered. Other opcodes, such as pings,
        // are recorded and otherwise passed over.
        if (opcode == 2) {
          to_target.parts.push_back({payload, len});
        } else if (opcode == 8) {
          to_target.flush();
          writeAll(c, ssl, serverFrame(8, {}));
          c.live = false;
          return;
        }
      }
      // The flush has to come before the erase, which moves the bytes that the parts point to.
      to_target.flush();
      in.erase(0, used);

      std::string pending;
      {
        std::lock_guard lk(c.mu);
        // Swapped out under the lock and written without it, so inject does not wait for a slow
        // client. This thread is the connection's one writer, so injected bytes land between
        // frames and not inside one.
        pending.swap(c.inject);
      }
      if (!pending.empty() && !writeAll(c, ssl, pending)) break;

      pollfd p[4] = {
          {c.fd.get(), POLLIN, 0}, {udp.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}, {c.wake.get(), POLLIN, 0}};
      // If OpenSSL still holds bytes, poll is skipped, all revents stay 0 and the turn goes to the
      // TLS read below. Sleeping here could leave a received frame lying until the socket stirs
      // again.
      if (SSL_has_pending(ssl) == 0 && ::poll(p, 4, -1) < 0 && errno != EINTR) break;
      if (p[2].revents != 0 || c.drop.load()) break;
      if (p[3].revents != 0) {
        // Resets the eventfd. The injected bytes are picked up at the top of the next turn; inject
        // appends before it signals, so bytes that arrive after that swap wake the next poll.
        uint64_t v;
        (void)!::read(c.wake.get(), &v, sizeof v);
      }
      if ((p[1].revents & POLLIN) != 0) {
        // The kernel writes lengths and flags back into these headers, so they are rebuilt before
        // each call.
        std::memset(msgs, 0, sizeof msgs);
        for (size_t i = 0; i < kSlots; ++i) {
          iov[i] = {storage.get() + i * kSlotSize, kSlotSize};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = control[i];
          msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int got = ::recvmmsg(udp.get(), msgs, kSlots, MSG_DONTWAIT, nullptr);
        out.clear();
        for (int i = 0; i < got; ++i) {
          size_t len = msgs[i].msg_len, seg = base::udpRunSegment(msgs[i].msg_hdr, len);
          std::string_view msg(storage.get() + size_t(i) * kSlotSize, len);
          size_t off = 0;
          // One message may hold several datagrams of seg bytes, the last one shorter: 3000 bytes
          // with seg 1400 become frames of 1400, 1400 and 200. Testing at the end lets an empty
          // datagram through as one empty frame.
          do {
            size_t n = std::min(seg, len - off);
            appendServerFrame(out, 2, msg.substr(off, n));
            off += n;
          } while (off < len);
        }
        if (!out.empty() && !writeAll(c, ssl, out)) break;
      }
      if (SSL_has_pending(ssl) != 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        bool failed = false;
        // At most 4 reads of 16384 bytes, so 64 KiB, before the frames are sent on and the
        // target's datagrams get their turn.
        for (int r = 0; r < kReadsPerTurn; ++r) {
          ERR_clear_error();
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n > 0) {
            in.append(chunk, size_t(n));
            continue;
          }
          int e = SSL_get_error(ssl, n);
          ERR_clear_error();
          failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
          break;
        }
        if (failed) break;
      }
    }
    c.live = false;
  }

  // A node that pings and never reads: pings until `total` bytes are written
  // or the client stops taking them, then holds the connection open.
  void floodPings(Conn& c, SSL* ssl, size_t total) {
    std::string batch;
    // Each ping is 2 header bytes and 125 of payload, the most a control frame may carry, so the
    // batch is 64 times 127, or 8128 bytes.
    for (int i = 0; i < 64; ++i) batch += serverFrame(9, std::string(125, 'p'));
    size_t off = 0;
    size_t sent = 0;
    while (sent < total) {
      ERR_clear_error();
      int n = SSL_write(ssl, batch.data() + off, int(batch.size() - off));
      if (n > 0) {
        off += size_t(n);
        sent += size_t(n);
        // The batch starts over only after its last byte, so short writes still leave an unbroken
        // row of frames. The total is checked between writes and may be overshot by part of a
        // batch.
        if (off == batch.size()) off = 0;
        continue;
      }
      int e = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
      setBlocked(true);
      bool go_on = wait(c, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
      setBlocked(false);
      if (!go_on || hungUp(c)) break;
    }
    if (sent >= total) {
      std::lock_guard lk(mu);
      flood.finished = true;
    }
    // Still reading nothing, until the client or the test ends it.
    while (wait(c, 0) && !hungUp(c)) {
      // Drained because inject also signals connections in a flood; left readable, it would make
      // wait return at once, again and again. The injected bytes themselves are not sent here.
      uint64_t v;
      (void)!::read(c.wake.get(), &v, sizeof v);
    }
  }

  void setBlocked(bool b) {
    std::lock_guard lk(mu);
    flood.blocked = b;
  }

  static bool hungUp(Conn& c) {
    // Asks for no events, as poll reports POLLHUP and POLLERR regardless. Unread input from the
    // client therefore does not count.
    pollfd p{c.fd.get(), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      // Datagrams are small and latency-bound: don't let Nagle hold them back.
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (opts.socket_buffer > 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opts.socket_buffer, sizeof opts.socket_buffer);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.socket_buffer, sizeof opts.socket_buffer);
      }
      auto c = std::make_shared<Conn>();
      c->fd.reset(fd);
      // Held until the thread is stored. serve takes the same lock first, so the handshake begins
      // with the connection already in the list, where dropAll can find it.
      std::lock_guard lk(mu);
      conns.push_back(c);
      c->thread = std::jthread([this, raw = c.get()] { serve(*raw); });
    }
  }
};

NodeBridge::NodeBridge() : impl_(std::make_unique<Impl>()) {}

// The acceptor is joined first, so no connection can be added after the list is taken. The
// connection threads are joined without mu, since they may need it to record or to finish a flood;
// holding it here would deadlock.
NodeBridge::~NodeBridge() {
  uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

base::Result<std::unique_ptr<NodeBridge>> NodeBridge::start(Options options) {
  // Clients hang up mid-write in the failure tests.
  ::signal(SIGPIPE, SIG_IGN);
  // The constructor is private, so make_unique cannot reach it. The early returns below run the
  // destructor on a half-built bridge, which is why that checks whether the acceptor is joinable.
  std::unique_ptr<NodeBridge> nb(new NodeBridge());
  Impl& m = *nb->impl_;
  if (!options.target.empty() && !parseIpv4(options.target, m.target)) {
    return base::Error("nodebridge: the target must be an IPv4 address and port");
  }
  if (!options.pki) {
    auto pki = makeTestPki({"node.orvane.test"});
    if (!pki) return pki.error();
    options.pki = *pki;
  }
  auto ctx = makeCtx(*options.pki, options.tls12_only);
  if (!ctx) return ctx.error();
  m.ctx = *ctx;
  m.pin = certificatePin(options.pki->cert_pem);
  m.opts = std::move(options);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m.opts.listen_port);
  if (inet_pton(AF_INET, m.opts.listen_address.c_str(), &addr.sin_addr) != 1) {
    return base::Error("nodebridge: the listen address must be IPv4");
  }
  m.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(m.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (!m.listener.valid() || ::bind(m.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m.listener.get(), 16) != 0 ||
      ::getsockname(m.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::errorf("nodebridge: listen: {}", std::strerror(errno));
  }
  // getsockname has put the real port into addr, which matters when port 0 asked for any free one.
  m.port = ntohs(addr.sin_port);
  // Started last, when the fields it reads without a lock are final. It refers to the Impl on the
  // heap, which stays put when the NodeBridge pointer moves.
  m.acceptor = std::jthread([&m] { m.acceptLoop(); });
  return nb;
}

uint16_t NodeBridge::port() const { return impl_->port; }
std::string NodeBridge::address() const { return impl_->opts.listen_address + ":" + std::to_string(impl_->port); }

std::string NodeBridge::pin() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pin;
}

void NodeBridge::setAnswer(Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answer = answer;
}

// The context is built before the lock is taken. A certificate or key that does not load leaves
// the old pair in place without a report. Context and pin change under one lock, so pin() matches
// what the next client is shown.
void NodeBridge::setCertificate(const TestPki& pki) {
  auto ctx = makeCtx(pki, impl_->opts.tls12_only);
  if (!ctx) return;
  std::lock_guard lk(impl_->mu);
  impl_->ctx = *ctx;
  impl_->pin = certificatePin(pki.cert_pem);
}

// Queues the bytes instead of writing them, because the SSL object belongs to the connection's
// thread. Connections that are not live at this moment are passed over and do not get the bytes
// later.
void NodeBridge::inject(const std::string& bytes) {
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) {
    if (!c->live) continue;
    {
      std::lock_guard ck(c->mu);
      c->inject += bytes;
    }
    uint64_t one = 1;
    (void)!::write(c->wake.get(), &one, sizeof one);
  }
}

void NodeBridge::dropAll() {
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) {
    // Set before the signal, so that a thread woken by it finds the flag. Connections accepted
    // later are not affected.
    c->drop = true;
    uint64_t one = 1;
    (void)!::write(c->wake.get(), &one, sizeof one);
  }
}

void NodeBridge::setRawAnswer(std::string bytes) {
  std::lock_guard lk(impl_->mu);
  // Mode and bytes change under one lock, so serve cannot pair kRaw with the bytes of an earlier
  // call.
  impl_->answer = Answer::kRaw;
  impl_->raw_answer = std::move(bytes);
}

void NodeBridge::setPingFlood(size_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->flood_bytes = bytes;
}

NodeBridge::Flood NodeBridge::floodState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->flood;
}

std::vector<NodeBridge::Seen> NodeBridge::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<NodeBridge::Frame> NodeBridge::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

size_t NodeBridge::live() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns) n += c->live ? 1 : 0;
  return n;
}

// The condition is tested before the clock, so it gets at least one try even with a limit of zero.
// It runs on the caller's thread with no lock held and may call floodState() or live().
bool NodeBridge::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orv::testbed
