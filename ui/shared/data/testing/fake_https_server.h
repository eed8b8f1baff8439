#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslServer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace orv::ui::testing {

// A test CA and a leaf for 127.0.0.1 and localhost, made with openssl.
struct TestPki {
  QSslCertificate ca;
  QSslCertificate leaf;
  QByteArray leaf_key_pem;
  static TestPki make();
};

// What the fake server does with one request to a path.
struct FakeAnswer {
  int status = 200;
  QByteArray body;
  QByteArray content_type = "application/json";
  // Keep the request unanswered until release() (or for ever).
  bool hold = false;
};

// A small HTTPS (or plain HTTP) server on 127.0.0.1 for tests: answers by
// path from queues the test fills, records every request's bytes.
class FakeHttpsServer : public QObject {
 public:
  struct Request {
    QByteArray method;
    QByteArray target;  // path and query, as sent
    QByteArray head;    // request line and headers, raw
    QByteArray body;
  };

  // TLS with the given leaf when `pki` is set, plain HTTP otherwise.
  explicit FakeHttpsServer(const TestPki* pki);
  ~FakeHttpsServer() override;

  quint16 port() const;
  QString root() const;  // "https://127.0.0.1:<port>"

  // Answers for a path, used in order; the last one repeats.
  void on(const QByteArray& path, FakeAnswer answer);
  // Answers every held request with its answer.
  void release();

  std::vector<Request> requestsTo(const QByteArray& path) const;
  const std::vector<Request>& requests() const { return requests_; }

 private:
  struct Pending {
    QPointer<QTcpSocket> socket;
    FakeAnswer answer;
  };
  void accept(QTcpSocket* socket);
  void handle(QTcpSocket* socket, QByteArray& buffer);
  static void respond(QTcpSocket* socket, const FakeAnswer& answer);

  std::unique_ptr<QTcpServer> server_;
  std::map<QByteArray, std::deque<FakeAnswer>> answers_;
  std::vector<Request> requests_;
  std::vector<Pending> held_;
  bool tls_ = false;
};

// Accepts TCP connections and never says a word: a TLS handshake against it
// never ends.
class SilentServer {
 public:
  SilentServer();
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
  std::vector<std::unique_ptr<QTcpSocket>> sockets_;
};

}  // namespace orv::ui::testing
