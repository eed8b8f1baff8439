/*
 * Serves scripted HTTP answers on the loopback address, with or without TLS, and makes the
 * short-lived certificates that TLS needs. Each accepted socket collects bytes until a request is
 * complete; the request is recorded, then matched by path to a queued answer, which is sent at
 * once or held until release(). Everything runs on Qt signals, so the owning thread's event loop
 * must turn for a client to get an answer. A second server accepts connections and says nothing,
 * for clients that have to cope with silence.
 */
#include "ui/shared/data/testing/fake_https_server.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <stdexcept>

namespace orv::ui::testing {

namespace {

void openssl(const QString& dir, const QStringList& args) {
  QProcess p;
  // The relative file names in the arguments resolve here, so all output lands in the temporary
  // folder.
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral("openssl"), args);
  // Also false when the program cannot be started, not just after 30 seconds.
  if (!p.waitForFinished(30000) || p.exitCode() != 0) {
    throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
  }
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  return f.readAll();
}

}  // namespace

TestPki TestPki::make() {
  QTemporaryDir dir;
  const QString d = dir.path();
  QFile ext(d + "/leaf.ext");
  ext.open(QIODevice::WriteOnly);
  // Clients compare the host they dialled with these names; root() uses 127.0.0.1. They are passed
  // at signing because the request file does not carry them.
  ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  ext.close();
  // The authority comes first, since its key signs the leaf below. -nodes leaves the keys without
  // a passphrase, so they load unattended.
  openssl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
              "-out", "ca.pem", "-days", "2", "-subj", "/CN=Orvane test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  openssl(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "leaf.key", "-out",
              "leaf.csr", "-subj", "/CN=127.0.0.1"});
  openssl(d, {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
              "leaf.pem", "-days", "2", "-extfile", "leaf.ext"});
  TestPki pki;
  // Everything is read into memory before return, when the temporary folder and its files are
  // deleted.
  pki.ca = QSslCertificate(readAll(d + "/ca.pem"));
  pki.leaf = QSslCertificate(readAll(d + "/leaf.pem"));
  pki.leaf_key_pem = readAll(d + "/leaf.key");
  return pki;
}

FakeHttpsServer::FakeHttpsServer(const TestPki* pki) : tls_(pki != nullptr) {
  if (pki) {
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(pki->leaf);
    // The algorithm has to match the EC key generated in make().
    conf.setPrivateKey(QSslKey(pki->leaf_key_pem, QSsl::Ec));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);  // the client shows no certificate
    server->setSslConfiguration(conf);
    QObject::connect(server.get(), &QSslServer::errorOccurred, this,
                     [](QSslSocket* s, QAbstractSocket::SocketError) { s->abort(); });
    server_ = std::move(server);
  } else {
    server_ = std::make_unique<QTcpServer>();
  }
  // Emitted once a socket is queued, which under TLS is after the handshake. The loop drains the
  // queue in case several are waiting.
  QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
    while (QTcpSocket* s = server_->nextPendingConnection()) accept(s);
  });
  // Port 0 lets the system pick a free port, so servers running side by side do not collide;
  // port() reports it.
  if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("fake server cannot listen");
}

FakeHttpsServer::~FakeHttpsServer() = default;

quint16 FakeHttpsServer::port() const { return server_->serverPort(); }

QString FakeHttpsServer::root() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(port());
}

void FakeHttpsServer::on(const QByteArray& path, FakeAnswer answer) { answers_[path].push_back(std::move(answer)); }

void FakeHttpsServer::release() {
  // Emptied before answering, so the loop runs over a list that nothing else can change.
  auto held = std::exchange(held_, {});
  for (Pending& p : held) {
    if (p.socket) respond(p.socket, p.answer);
  }
}

std::vector<FakeHttpsServer::Request> FakeHttpsServer::requestsTo(const QByteArray& path) const {
  std::vector<Request> out;
  for (const Request& r : requests_) {
    // The query is ignored: "/a?x=1" counts as a request to "/a".
    if (r.target.split('?').front() == path) out.push_back(r);
  }
  return out;
}

void FakeHttpsServer::accept(QTcpSocket* socket) {
  socket->setParent(this);
  // Shared with the handler so that it outlives this call and keeps partial requests between
  // reads.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
    buffer->append(socket->readAll());
    handle(socket, *buffer);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void FakeHttpsServer::handle(QTcpSocket* socket, QByteArray& buffer) {
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) return;
  const QByteArray head = buffer.left(end);
  qsizetype length = 0;
  for (const QByteArray& line : head.split('\n')) {
    // The split leaves a trailing "\r" that trimmed() removes; 15 is the length of
    // "content-length:". Without the header the body counts as empty.
    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
  }
  // Waits for the rest of the body. With the head ending at 35 and a length of 5, 44 bytes are
  // needed; at 42 the buffer is left as it is for the next read.
  if (buffer.size() < end + 4 + length) return;
  Request r;
  r.head = head;
  r.body = buffer.mid(end + 4, length);
  buffer.clear();
  const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
  r.method = request_line.value(0);
  r.target = request_line.value(1);
  requests_.push_back(r);

  const QByteArray path = r.target.split('?').front();
  auto it = answers_.find(path);
  FakeAnswer answer{404, R"({"error":{"message":"NO_ROUTE"}})"};
  if (it != answers_.end() && !it->second.empty()) {
    answer = it->second.front();
    // The last answer is never popped, so it repeats: after 500 then 200 are queued, the first
    // request gets 500 and all later ones 200.
    if (it->second.size() > 1) it->second.pop_front();
  }
  if (answer.hold) {
    held_.push_back({socket, answer});
    return;
  }
  respond(socket, answer);
}

void FakeHttpsServer::respond(QTcpSocket* socket, const FakeAnswer& answer) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: " + answer.content_type +
                   "\r\nContent-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                   answer.body;
  socket->write(out);
  // Closes only after the written bytes have gone out, so the answer is not cut short. One
  // connection thus carries one request.
  socket->disconnectFromHost();
}

SilentServer::SilentServer() {
  // Sockets are stored to keep the connections open; the client sees neither data nor a close.
  QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
    while (QTcpSocket* s = server_.nextPendingConnection()) sockets_.emplace_back(s);
  });
  if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("silent server cannot listen");
}

}  // namespace orv::ui::testing

// OpenSSL keeps random generators per thread and frees them as the thread
// ends; QThread::wait() returns before that, so when the last network thread
// of a test program ends just before exit the leak check may see them. The
// library has no frame pointers, so its frames are matched by file: tests
// that link this never allocate through OpenSSL themselves.
extern "C" const char*
__lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
  // LeakSanitizer calls this hook itself and matches the pattern as a substring, so a file name
  // with a version suffix is covered too.
  return "leak:libcrypto.so\n";
}
