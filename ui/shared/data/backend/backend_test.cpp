/*
 * Checks the backend clients and AppCheckTokens. Tests usually script a FakeHttpsServer by path,
 * run one or more clients of a Rig against it and compare the returned value, the recorded
 * requests and the log lines. The log texts are compared word for word, so a changed message in
 * the clients needs the same change here. AppCheckTokens runs on a FakeClock, which makes its
 * three seconds pass without waiting, and the typed-value test parses documents with no server.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "ui/shared/data/backend/app_check.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/testing/fake_https_server.h"

namespace orv::ui {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpsServer;
using testing::TestPki;
using namespace std::chrono_literals;

// Built on first use and then shared, so the servers and the clients' extra_authorities agree on
// one certificate authority. The static also keeps the address handed to the servers valid.
const TestPki& pki() {
  static const TestPki kPki = TestPki::make();
  return kPki;
}

const QByteArray kDocs = "/v1/projects/demo/databases/(default)/documents";

// The identity client's part: hands out "id-<n>" (n counts forced refreshes)
// or nothing, and records how it was asked.
struct Tokens {
  bool signed_in = true;
  std::vector<bool> asked;
  // The function keeps a pointer to this object, so a Tokens must stay in place and outlive the
  // clients that hold its source. The pointer sits in the closure and not in the coroutine frame,
  // so the function object has to outlive the call too.
  IdTokenSource source() {
    return [this](bool force) -> Task<std::optional<QString>> {
      // Recorded before the signed_in test, so a request for a token that yields nothing is still
      // seen.
      asked.push_back(force);
      if (!signed_in) co_return std::nullopt;
      co_return QStringLiteral("id-%1").arg(force ? 2 : 1);
    };
  }
};

// The three clients against one fake server, their log lines kept.
struct Rig {
  // A non-empty root redirects only the functions client, and limits applies only to its ordinary
  // calls; the reader and the web client stay on the given server with fixed limits. Each client
  // gets pki().ca as an extra authority, without which the test server's certificate would not be
  // accepted.
  explicit Rig(FakeHttpsServer& server, QString root = {}, HttpLimits limits = {15s, 0ms, 15s})
      : functions(
            tokens.source(), {(root.isEmpty() ? server.root() : root) + "/fn", limits, {15s, 10s, 10s}, {pki().ca}},
            [this]() -> Task<std::optional<QString>> { co_return attestation; }, sink()),
        reader(tokens.source(), {server.root() + QString::fromLatin1(kDocs), {15s, 0ms, 15s}, {pki().ca}}, sink()),
        web(tokens.source(), {server.root(), {15s, 0ms, 20s}, {pki().ca}}, sink()) {}

  LogSink sink() {
    // An error in the extras is appended after " | ", so a plain line compares equal to its
    // message alone.
    return [this](const QString& m, const LogExtras& e) { log.push_back(m + (e.error ? " | " + *e.error : "")); };
  }

  // These three are declared before the clients because the clients hold functions that point to
  // them: they are built first and destroyed last. The functions capture this, so a copied or
  // moved Rig would still refer to the old one.
  Tokens tokens;
  std::optional<QString> attestation;
  std::vector<QString> log;
  CloudFunctionsClient functions;
  FirestoreUserReader reader;
  WebAccountClient web;
};

// The gate's answer as comparable fields.
auto fields(const DeviceGateAnswer& a) { return std::tuple(a.active, a.banned, a.device_count); }

std::optional<QByteArray> header(const QByteArray& head, const QByteArray& name) {
  for (const QByteArray& line : head.split('\n')) {
    const int colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return std::nullopt;
}

// A request as the golden files hold it: the request line's method and
// target, the headers that matter, the body.
QByteArray describe(const FakeHttpsServer::Request& r) {
  // Headers are written in the order of this list, not in that of their arrival, and absent ones
  // are skipped. Others, such as Host with its changing port, stay out, so the text is the same on
  // each run.
  QByteArray out = r.method + ' ' + r.target + '\n';
  for (const char* name : {"Authorization", "Content-Type", "X-Firebase-AppCheck"}) {
    if (auto value = header(r.head, name)) out += QByteArray(name) + ": " + *value + '\n';
  }
  return out + r.body + "\n\n";
}

QByteArray golden(const char* name) {
  QFile f(QStringLiteral(ORV_BACKEND_TESTDATA "/") + QLatin1String(name));
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. A
  // missing file marks the test as failed and gives empty bytes.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  return f.readAll();
}

// Runs the calls one after another against a server that answers them with success and compares
// what was sent with requests.txt. The order of the calls below is the order in that file, so
// adding or moving a call means changing the file as well.
TEST(BackendClients, RequestsMatchGoldenBytes) {
  FakeHttpsServer server(&pki());
  server.on("/fn/deviceGate", {200, R"({"active":true,"deviceCount":1})"});
  server.on("/fn/mintAutoLoginToken", {200, R"({"email":"a@b.c","token":"t-1"})"});
  server.on("/fn/mintAccountLoginToken", {200, R"({"token":"t-2"})"});
  server.on("/fn/reportLoginAttempt", {200, "{}"});
  server.on("/fn/requestPasswordReset", {200, "{}"});
  server.on("/fn/registerInstall", {200, "{}"});
  // The id "u/1 x!*'()" has to arrive as one path segment: the slash becomes %2F and the space
  // %20, while !*'() stay as they are.
  server.on(kDocs + "/users/u%2F1%20x!*'()", {200, R"({"fields":{"deviceCount":{"integerValue":"2"}}})"});
  server.on("/api/account", {200, ""});
  Rig rig(server);

  EXPECT_EQ(fields(waitBounded(rig.functions.deviceGate({"1.4.0", "dev-1", true, "Debian 12", "linux"}))),
            fields({true, std::nullopt, 1}));
  // The quotes and the line break in the id make the golden body show the JSON escaping.
  const auto minted = waitBounded(rig.functions.mintAutoLoginToken("user \"1\"\n"));
  ASSERT_TRUE(minted.ok());
  EXPECT_EQ(minted.ok()->value.token, "t-1");
  EXPECT_EQ(minted.ok()->value.email, "a@b.c");
  EXPECT_EQ(waitBounded(rig.functions.mintAccountLoginToken()), QString("t-2"));
  // The awaitable form is used because reportLoginAttempt() gives a test nothing to wait for.
  waitBounded(rig.functions.sendLoginReport("a@b.c", false));
  EXPECT_TRUE(waitBounded(rig.functions.requestPasswordReset("a@b.c")).ok());
  // The first registration has no instance id and an empty push token, so both members are left
  // out of its body; the second sends both.
  EXPECT_TRUE(waitBounded(rig.functions.registerInstall({std::nullopt, "1.4.0", "dev-1", "Debian 12", "linux", ""})));
  EXPECT_TRUE(waitBounded(rig.functions.registerInstall({"inst-1", "1.4.0", "dev-1", "Debian 12", "linux", "push-1"})));
  const auto doc = waitBounded(rig.reader.read("u/1 x!*'()"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.ok()->value, FirebaseUserDoc{2});
  EXPECT_TRUE(waitBounded(rig.web.deleteAccount()).ok());

  QByteArray recorded;
  for (const auto& r : server.requests()) recorded += describe(r);
  EXPECT_EQ(recorded.toStdString(), golden("requests.txt").toStdString());
  // A successful registerInstall() or read() logs nothing, so eight calls that have answers leave
  // only six lines.
  EXPECT_EQ(rig.log, (std::vector<QString>{
                         "Q4Q-1702 deviceGate: isLogin=true -> active=true, devices=1",
                         "Q4Q-1704 mintAutoLoginToken: token minted, email known=true",
                         "Q4Q-1704 mintAccountLoginToken: minted",
                         "Q4Q-1702 reportLoginAttempt: success=false sent",
                         "Q4Q-1702 requestPasswordReset: sent",
                         "Q4Q-1702 deleteAccount: done",
                     }));
  // The ID token handed out is id-1, and it must not show up in the log.
  for (const QString& line : rig.log) EXPECT_FALSE(line.contains("id-1")) << line.toStdString();
}

// Feeds the gate answers with missing, empty or wrongly typed members. A refusal without a usable
// reason still refuses; a reason next to active=true is dropped; "false" as text, 2.5 and "2" are
// ignored, which leaves the open default.
TEST(CloudFunctions, DeviceGateReadsOnlyWellTypedMembers) {
  struct Case {
    FakeAnswer answer;
    DeviceGateAnswer expected;
    QString line;
  };
  const Case cases[] = {
      {{200, R"({"active":false,"banned":""})"}, {false, std::nullopt, std::nullopt}, "active=false, devices=null"},
      {{200, R"({"active":false,"banned":"abuse","deviceCount":4})"},
       {false, "abuse", 4},
       "active=false, devices=4, Q4Q-2025 banned=abuse"},
      {{200, R"({"active":true,"banned":"abuse","deviceCount":3})"}, {true, std::nullopt, 3}, "active=true, devices=3"},
      {{200, R"({"active":"false","deviceCount":2.5})"}, {}, "active=true, devices=null"},
      {{200, R"({"deviceCount":"2"})"}, {}, "active=true, devices=null"},
      {{200, ""}, {}, "active=true, devices=null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body.toStdString());
    FakeHttpsServer server(&pki());
    server.on("/fn/deviceGate", c.answer);
    Rig rig(server);
    // DeviceGateAnswer is compared through fields(), which turns it into a tuple with an equality
    // operator.
    EXPECT_EQ(fields(waitBounded(rig.functions.deviceGate({"1", "d", false, "o", "linux"}))), fields(c.expected));
    EXPECT_EQ(rig.log, std::vector<QString>{"Q4Q-1702 deviceGate: isLogin=false -> " + c.line});
  }
}

// An HTTP error, a body that is not JSON and a connection that is not completed must each give the
// default answer and one log line naming the cause. The middle case also pins typeName(), which
// shortens the parser's exception to parse_error.
TEST(CloudFunctions, DeviceGateFailsOpen) {
  testing::SilentServer silent;
  struct Case {
    FakeAnswer answer;
    bool silent;
    QString description;
  };
  const Case cases[] = {
      {{500, "oops"}, false, "500"},
      {{200, "not json"}, false, "parse_error"},
      {{}, true, "connectionTimeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.toStdString());
    FakeHttpsServer server(&pki());
    server.on("/fn/deviceGate", c.answer);
    // Only the silent server's case waits out a short connect limit; the others
    // must not hit it on a busy machine.
    Rig rig(server, c.silent ? QStringLiteral("https://127.0.0.1:%1").arg(silent.port()) : QString(),
            {c.silent ? 300ms : 15s, 0ms, 15s});
    // fields({}) stands for the default DeviceGateAnswer, the same value that deviceGate() returns
    // on failure.
    EXPECT_EQ(fields(waitBounded(rig.functions.deviceGate({"1", "d", true, "o", "linux"}))), fields({}));
    EXPECT_EQ(rig.log, std::vector<QString>{"Q4Q-1702 deviceGate: failed (" + c.description + "), fail open"});
  }
}

// Covers how each kind of answer is mapped. The two answers without a token have status 200, so
// they give a server failure with no status, while 503 is carried along. A missing email or the
// number 7 in its place still counts as success, with an empty address.
TEST(CloudFunctions, MintAutoLoginOutcomes) {
  struct Case {
    FakeAnswer answer;
    std::optional<FailureKind> kind;  // none: Ok
    // The failure's message when kind is set, otherwise the expected email.
    QString message_or_email;
    std::optional<int> status;
    QString line;
  };
  const Case cases[] = {
      {{404, "{}"},
       FailureKind::kNotFound,
       "mintAutoLoginToken: no such account",
       {},
       "Q4Q-1704 mintAutoLoginToken: failed (404)"},
      {{503, ""},
       FailureKind::kServer,
       "mintAutoLoginToken http 503",
       503,
       "Q4Q-1704 mintAutoLoginToken: failed (503)"},
      {{200, R"({"email":"x@y.z"})"},
       FailureKind::kServer,
       "mintAutoLoginToken: no token",
       {},
       "Q4Q-1704 mintAutoLoginToken: answer without a token"},
      {{200, ""},
       FailureKind::kServer,
       "mintAutoLoginToken: no token",
       {},
       "Q4Q-1704 mintAutoLoginToken: answer without a token"},
      {{200, R"({"token":"t"})"}, std::nullopt, "", {}, "Q4Q-1704 mintAutoLoginToken: token minted, email known=false"},
      {{200, R"({"token":"t","email":7})"},
       std::nullopt,
       "",
       {},
       "Q4Q-1704 mintAutoLoginToken: token minted, email known=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    FakeHttpsServer server(&pki());
    server.on("/fn/mintAutoLoginToken", c.answer);
    Rig rig(server);
    rig.tokens.signed_in = false;  // needs no session
    const auto result = waitBounded(rig.functions.mintAutoLoginToken("u1"));
    if (c.kind) {
      ASSERT_TRUE(result.err());
      EXPECT_EQ(result.err()->failure->kind(), *c.kind);
      EXPECT_EQ(result.err()->failure->message(), c.message_or_email);
      EXPECT_EQ(result.err()->failure->status(), c.status);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.ok()->value.email, c.message_or_email);
      EXPECT_EQ(result.ok()->value.token, "t");
    }
    EXPECT_EQ(rig.log, std::vector<QString>{c.line});
    // Being signed out is not enough to show that no session is used; the empty record proves the
    // token source was not even asked.
    EXPECT_TRUE(rig.tokens.asked.empty());
  }
}

// A signed-in client meets refused requests. Only the password reset hands its failure and status
// to the caller; the report swallows it, the registration gives false, and an empty token text is
// read as no token.
TEST(CloudFunctions, PasswordResetAndReportFailures) {
  FakeHttpsServer server(&pki());
  server.on("/fn/requestPasswordReset", {429, "{}"});
  server.on("/fn/reportLoginAttempt", {500, "{}"});
  server.on("/fn/registerInstall", {500, "{}"});
  server.on("/fn/mintAccountLoginToken", {200, R"({"token":""})"});
  Rig rig(server);
  const auto reset = waitBounded(rig.functions.requestPasswordReset("a@b.c"));
  ASSERT_TRUE(reset.err());
  EXPECT_EQ(reset.err()->failure->kind(), FailureKind::kServer);
  EXPECT_EQ(reset.err()->failure->status(), 429);
  waitBounded(rig.functions.sendLoginReport("a@b.c", true));
  EXPECT_FALSE(waitBounded(rig.functions.registerInstall({{}, "1", "d", "o", "linux", {}})));
  EXPECT_EQ(waitBounded(rig.functions.mintAccountLoginToken()), std::nullopt);
  // The first line is built from the returned failure, so the log and the caller must describe the
  // same error.
  EXPECT_EQ(rig.log, (std::vector<QString>{
                         "Q4Q-1702 requestPasswordReset: failed -> " + reset.err()->failure->toString(),
                         "Q4Q-1702 reportLoginAttempt: failed (500), ignored",
                         "Q4Q-2025 registerInstall: failed (500), ignored",
                         "Q4Q-1704 mintAccountLoginToken: empty answer",
                     }));
}

// Signed out, the calls that need a session must end before the network. requestPasswordReset()
// and mintAutoLoginToken() are left out because they work without one.
TEST(CloudFunctions, WithoutAnIdTokenNothingIsSent) {
  FakeHttpsServer server(&pki());
  Rig rig(server);
  rig.tokens.signed_in = false;
  EXPECT_EQ(fields(waitBounded(rig.functions.deviceGate({"1", "d", true, "o", "linux"}))), fields({}));
  waitBounded(rig.functions.sendLoginReport("a@b.c", true));
  EXPECT_FALSE(waitBounded(rig.functions.registerInstall({{}, "1", "d", "o", "linux", {}})));
  EXPECT_EQ(waitBounded(rig.functions.mintAccountLoginToken()), std::nullopt);
  const auto reader = waitBounded(rig.reader.read("u1"));
  ASSERT_TRUE(reader.err());
  // The reader and the web client report the same lack of a token differently: a network failure
  // here, an unauthorized one for deleteAccount() below.
  EXPECT_EQ(reader.err()->failure->kind(), FailureKind::kNetwork);
  EXPECT_EQ(reader.err()->failure->message(), "no id token");
  const auto deleted = waitBounded(rig.web.deleteAccount());
  ASSERT_TRUE(deleted.err());
  EXPECT_EQ(deleted.err()->failure->kind(), FailureKind::kUnauthorized);
  EXPECT_EQ(deleted.err()->failure->message(), "no session to delete");
  EXPECT_TRUE(server.requests().empty());
  // Only these two calls log the missing token; the gate, the report, the reader and the deletion
  // return without a line.
  EXPECT_EQ(rig.log, (std::vector<QString>{"Q4Q-2025 registerInstall: no ID token, skipped",
                                           "Q4Q-1704 mintAccountLoginToken: no ID token"}));
}

// The hook is asked for each request and not once per client, so a token that appears between two
// calls is sent with the second only.
TEST(CloudFunctions, AttestationTokenGoesIntoTheHeader) {
  FakeHttpsServer server(&pki());
  server.on("/fn/reportLoginAttempt", {200, "{}"});
  Rig rig(server);
  waitBounded(rig.functions.sendLoginReport("a@b.c", true));
  rig.attestation = QStringLiteral("att-1");
  waitBounded(rig.functions.sendLoginReport("a@b.c", true));
  const auto requests = server.requestsTo("/fn/reportLoginAttempt");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(requests[0].head, "X-Firebase-AppCheck"), std::nullopt);
  EXPECT_EQ(header(requests[1].head, "X-Firebase-AppCheck"), QByteArray("att-1"));
}

TEST(AppCheckTokens, NoTokenOnceUnavailableOrAfterThreeSeconds) {
  FakeClock clock;
  AppCheckTokens tokens(clock);
  std::vector<std::optional<QString>> answers;
  // Calling ask() without awaiting it starts the request and returns at the first wait. The
  // closure holds references to tokens and answers, so it is kept in a variable for the whole
  // test.
  auto ask = [&]() -> Task<> { answers.push_back(co_await tokens.token()); };

  ask();  // while the outcome is open
  // 2999 ms is one short of the limit, and processEvents() lets queued work run before the list is
  // checked. The next 1 ms makes it 3000 and releases the call with no token.
  clock.advance(2999ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(answers.empty());
  clock.advance(1ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);

  ask();
  tokens.unavailable();  // lets the waiting call go on at once
  // Two answers and not three: the call that timed out earlier is not answered again when the
  // outcome is set.
  ASSERT_EQ(answers.size(), 2u);
  tokens.unavailable();
  ask();  // answered without waiting
  EXPECT_EQ(answers.size(), 3u);
  // A call that ends before its limit must not leave its timer behind.
  EXPECT_EQ(clock.pendingTimers(), 0u);

  FakeHttpsServer server(&pki());
  server.on("/fn/requestPasswordReset", {200, "{}"});
  Tokens id_tokens;
  // Joins the real source to a real client. The outcome is already set, so the hook answers at
  // once with nothing and the request goes out without the header. tokens is declared first and so
  // outlives the client that points to it.
  CloudFunctionsClient functions(id_tokens.source(), {server.root() + "/fn", {}, {}, {pki().ca}}, tokens.source(),
                                 [](const QString&, const LogExtras&) {});
  EXPECT_TRUE(waitBounded(functions.requestPasswordReset("a@b.c")).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(header(server.requests()[0].head, "X-Firebase-AppCheck"), std::nullopt);
}

// Each case lists the answers in the order they are served. 403 then 200 succeeds on the second
// try, and 401 twice returns the second refusal; 404, an empty body and broken JSON end after one
// request.
TEST(FirestoreUserReader, RetriesOnceOnlyAfterARefusedToken) {
  const QByteArray doc = R"({"fields":{"deviceCount":{"integerValue":"3"}}})";
  struct Case {
    std::vector<FakeAnswer> answers;
    // An empty text means that a failure is expected but its wording, which comes from the JSON
    // parser, is not compared.
    std::optional<QString> failure;  // none: Ok
    // Empty at either level when no document is expected; a plain std::nullopt leaves the outer
    // one empty.
    std::optional<std::optional<long long>> count;
    std::vector<bool> asked;
    // An empty list skips the comparison of the log.
    std::vector<QString> log;
  };
  const Case cases[] = {
      {{{403, "{}"}, {200, doc}},
       {},
       std::optional<long long>(3),
       {false, true},
       {"Q4Q-1702 firestore: users/{uid} read failed -> UnauthorizedFailure(firestore http 403)",
        "Q4Q-1702 firestore: users/{uid} refused, retrying with a fresh token"}},
      {{{401, "{}"}, {401, "{}"}},
       "UnauthorizedFailure(firestore http 401)",
       {},
       {false, true},
       {"Q4Q-1702 firestore: users/{uid} read failed -> UnauthorizedFailure(firestore http 401)",
        "Q4Q-1702 firestore: users/{uid} refused, retrying with a fresh token",
        "Q4Q-1702 firestore: users/{uid} read failed -> UnauthorizedFailure(firestore http 401)"}},
      {{{404, "{}"}}, {}, std::nullopt, {false}, {"Q4Q-1702 firestore: users/{uid} absent"}},
      {{{200, ""}}, {}, std::nullopt, {false}, {}},
      {{{200, "[1"}}, "", {}, {false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.front().status);
    FakeHttpsServer server(&pki());
    for (const auto& a : c.answers) server.on(kDocs + "/users/u1", a);
    Rig rig(server);
    const auto result = waitBounded(rig.reader.read("u1"));
    EXPECT_EQ(rig.tokens.asked, c.asked);
    EXPECT_EQ(server.requests().size(), c.asked.size());
    // Both bounds are tested because the size check above is not fatal, and a wrong number of
    // requests would otherwise index past the end.
    for (size_t i = 0; i < server.requests().size() && i < c.asked.size(); ++i) {
      // A forced refresh hands out id-2, so the header proves that the retry carried the new token
      // and not the refused one.
      EXPECT_EQ(header(server.requests()[i].head, "Authorization"),
                QByteArray(c.asked[i] ? "Bearer id-2" : "Bearer id-1"));
    }
    if (c.failure) {
      ASSERT_TRUE(result.err());
      if (!c.failure->isEmpty()) {
        EXPECT_EQ(result.err()->failure->toString(), *c.failure);
      }
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.ok()->value.has_value(), c.count.has_value() && c.count->has_value());
      if (c.count && *c.count) {
        EXPECT_EQ(result.ok()->value->device_count, **c.count);
      }
    }
    if (!c.log.empty()) {
      EXPECT_EQ(rig.log, c.log);
    }
  }
}

// A 500 is not a refused token, so read() returns it with its status and does not ask again.
TEST(FirestoreUserReader, ServerErrorIsReturnedAfterOneRequest) {
  FakeHttpsServer server(&pki());
  server.on(kDocs + "/users/u1", {500, "{}"});
  Rig rig(server);
  const auto result = waitBounded(rig.reader.read("u1"));
  ASSERT_TRUE(result.err());
  EXPECT_EQ(result.err()->failure->kind(), FailureKind::kServer);
  EXPECT_EQ(result.err()->failure->message(), "firestore http 500");
  EXPECT_EQ(result.err()->failure->status(), 500);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Runs the parser alone. Halves round away from zero, 2.5 to 3 and -2.5 to -3; a null integerValue
// gives way to doubleValue; text that is no number, another value type or a wrongly shaped level
// gives no count.
TEST(FirestoreUserReader, DeviceCountFromTypedValues) {
  struct Case {
    const char* document;
    std::optional<long long> count;
  };
  const Case cases[] = {
      {R"({"fields":{"deviceCount":{"integerValue":"3"}}})", 3},
      {R"({"fields":{"deviceCount":{"integerValue":4}}})", 4},
      {R"({"fields":{"deviceCount":{"doubleValue":2.5}}})", 3},
      {R"({"fields":{"deviceCount":{"doubleValue":-2.5}}})", -3},
      {R"({"fields":{"deviceCount":{"doubleValue":2.4}}})", 2},
      {R"({"fields":{"deviceCount":{"integerValue":null,"doubleValue":1.0}}})", 1},
      {R"({"fields":{"deviceCount":{"integerValue":"x"}}})", std::nullopt},
      {R"({"fields":{"deviceCount":{"booleanValue":true}}})", std::nullopt},
      {R"({"fields":{"deviceCount":"3"}})", std::nullopt},
      {R"({"fields":[]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(FirebaseUserDoc::fromFirestore(nlohmann::json::parse(c.document)).device_count, c.count);
  }
}

// 99999999999 fits long long but not int, so deviceCount() has to answer Ok with none and neither
// a cut-off number nor a failure.
TEST(FirestoreUserReader, DeviceCountForTheSessionRepository) {
  struct Case {
    QByteArray count;
    std::optional<int> expected;
  };
  for (const Case& c : {Case{"\"2\"", 2}, Case{"\"99999999999\"", std::nullopt}}) {
    SCOPED_TRACE(c.count.toStdString());
    FakeHttpsServer server(&pki());
    // The count brings its own quotes, so the first body reads
    // {"fields":{"deviceCount":{"integerValue":"2"}}}.
    server.on(kDocs + "/users/u1", {200, R"({"fields":{"deviceCount":{"integerValue":)" + c.count + "}}}"});
    Rig rig(server);
    const auto result = waitBounded(rig.reader.deviceCount("u1"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.ok()->value, c.expected);
  }
}

// Only 401 is mapped to unauthorized; 403, which the document reader treats as a refusal too, is a
// server failure here.
TEST(WebAccountClient, DeleteFailuresByStatus) {
  struct Case {
    int status;
    FailureKind kind;
    QString message;
    std::optional<int> failure_status;
  };
  const Case cases[] = {
      {401, FailureKind::kUnauthorized, "deleteAccount 401", {}},
      {403, FailureKind::kServer, "deleteAccount http 403", 403},
      {500, FailureKind::kServer, "deleteAccount http 500", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpsServer server(&pki());
    server.on("/api/account", {c.status, "{}"});
    Rig rig(server);
    const auto result = waitBounded(rig.web.deleteAccount());
    ASSERT_TRUE(result.err());
    EXPECT_EQ(result.err()->failure->kind(), c.kind);
    EXPECT_EQ(result.err()->failure->message(), c.message);
    // The status is compared only for server failures, so failure_status is not used in the 401
    // case.
    if (c.kind == FailureKind::kServer) {
      EXPECT_EQ(result.err()->failure->status(), c.failure_status);
    }
    EXPECT_EQ(server.requests().size(), 1u);  // no retry with a fresh token
    EXPECT_EQ(rig.log, std::vector<QString>{"Q4Q-1702 deleteAccount: failed -> " + result.err()->failure->toString()});
  }
}

}  // namespace
}  // namespace orv::ui
