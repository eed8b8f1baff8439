#include "ui/core/log_masker.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>

namespace orv::ui {
namespace {

struct MaskCase {
  const char* in;
  const char* out;
};

void expectMasks(const MaskCase* begin, const MaskCase* end) {
  for (const auto* c = begin; c != end; ++c) {
    EXPECT_EQ(LogMasker::mask(QString::fromUtf8(c->in)).toStdString(), c->out) << c->in;
  }
}

TEST(LogMaskerTest, EachRule) {
  const MaskCase cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      // 1. home folders
      {R"(C:\Users\jdoe\AppData)", R"(C:\Users\<user>\AppData)"},
      {"/home/jdoe/x", "/home/<user>/x"},
      {"/Users/Jane.Doe/Library and d:/Users/bob", "/Users/<user>/Library and d:/Users/<user>"},
      // 2. e-mail
      {"sent to jane.doe+vpn@mail.example.co.uk.", "sent to <email>."},
      {"user@localhost", "user@localhost"},
      // 3. secret pairs
      {"api_key=abc123, next", "api_key=<redacted>, next"},
      {"password = \"a b c\" rest", "password = <redacted> rest"},
      {"Authorization: Bearer x.y.z", "Authorization: <redacted>"},
      {"REFRESH-TOKEN:abc;x", "REFRESH-TOKEN:<redacted>;x"},
      {"secret=(x) preshared_key=k}", "secret=<redacted>) preshared_key=<redacted>}"},
      {"tokens=5", "tokens=5"},
      // the key as JSON and camel-case token keys
      {R"({"password":"hunter2","refresh_token": "r1"})", R"({"password":<redacted>,"refresh_token": <redacted>})"},
      {"idToken=abc loginToken: xyz id_token=q sign-in-token=w",
       "idToken=<redacted> loginToken: <redacted> "
       "id_token=<redacted> sign-in-token=<redacted>"},
      // ECMAScript \s includes the no-break space
      {"password:\u00A0hunter2", "password:\u00A0<redacted>"},
      // 4. bearer
      {"bearer abc.def rest", "Bearer <redacted> rest"},
      {"header BEARER   t0k,", "header Bearer <redacted>,"},
      // 5. phone
      {"call +1 (555) 010-9999 now", "call <phone> now"},
      {"call 1 (555) 010-9999 now", "call 1 (555) 010-9999 now"},
      // 6. IPv4
      {"peer 10.0.0.1:51820", "peer <ip>:51820"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"version 1.0.2.3", "version <ip>"},
      {"999.999.999.999", "<ip>"},
      // 7. base64 keys
      {"pub 0123456789abcdefghijABCDEFGHIJ0123456789+/= end", "pub <key> end"},
      {"k=YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWZnaA==", "k=<key>"},
      // without the padding it is left to the token rule
      {"pub 0123456789abcdefghijABCDEFGHIJ0123456789+/ end", "pub <token:40>+/ end"},
      // 8. hex
      {"sha 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "sha <hex:64>"},
      {"short 0123456789abcdef0123456789abcde", "short 0123456789abcdef0123456789abcde"},
      // 9. mixed tokens
      {"id AbcdefghijKlmnopqrstUvwxyz0123456789wxyz", "id <token:40>"},
      {"id abcdefghijklmnopqrstuvwxyz0123456789wxyz", "id abcdefghijklmnopqrstuvwxyz0123456789wxyz"},
  };
  expectMasks(std::begin(cases), std::end(cases));
}

TEST(LogMaskerTest, TheOrderOfTheRulesMatters) {
  const MaskCase cases[] = {
      // the pair rule takes the whole bearer value before the bearer rule runs
      {"token: bearer abc", "token: <redacted>"},
      // e-mail before the token and hex rules
      {"Abcdefghij0123456789Abcdefghij0123456789@example.com", "<email>"},
      // base64 before hex and token: a padded key is <key>, not counted
      {"0123456789abcdef0123456789abcdef0123456789ab==", "<key>"},
      // without padding the hex rule counts it
      {"0123456789abcdef0123456789abcdef0123456789ab", "<hex:44>"},
      // user name first, then the address in the rest of the path
      {"/home/jdoe/10.1.2.3/log", "/home/<user>/<ip>/log"},
      {"multi\nline password=x\n  error: 10.0.0.2", "multi\nline password=<redacted>\n  error: <ip>"},
  };
  expectMasks(std::begin(cases), std::end(cases));
}

// The token rule is a hand-written scan (the expression backtracks badly);
// it must agree with the expression it stands for.
TEST(LogMaskerTest, TokenScanAgreesWithTheExpression) {
  const QRegularExpression re(QStringLiteral(
      R"(\b(?=[A-Za-z0-9_\-]*[A-Z])(?=[A-Za-z0-9_\-]*[a-z])(?=[A-Za-z0-9_\-]*\d)[A-Za-z0-9_\-]{32,}\b)"));
  auto reference = [&](const QString& text) {
    QString out;
    qsizetype last = 0;
    for (auto it = re.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      out += text.mid(last, m.capturedStart() - last) + QStringLiteral("<token:%1>").arg(m.capturedLength());
      last = m.capturedEnd();
    }
    return out + text.mid(last);
  };
  QStringList texts = {
      QStringLiteral("-AbcdefghijKlmnopqrstUvwxyz0123456789--"),
      QStringLiteral("----AbcdefghijKlmnopqrstUvwxyz0123456789wx_ end"),
      QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789-A"),
      QStringLiteral("x AbcdefghijKlmnopqrstUvwxyz012345678 y AbcdefghijKlmnopqrstUvwxyz0123456789"),
  };
  // Random texts over the characters that matter, the same every run.
  QRandomGenerator random(20261217);
  const QString alphabet = QStringLiteral("aB3-_ .x");
  for (int i = 0; i < 3000; ++i) {
    QString text;
    const int length = random.bounded(20, 120);
    // Mostly run characters, so runs of 32 and more are common.
    for (int k = 0; k < length; ++k) text += alphabet[random.bounded(random.bounded(10) == 0 ? 8 : 5)];
    texts << text;
  }
  int matched = 0;
  for (const QString& text : texts) {
    const QString want = reference(text);
    if (want != text) ++matched;
    ASSERT_EQ(LogMasker::maskLongTokens(text).toStdString(), want.toStdString()) << text.toStdString();
  }
  EXPECT_GT(matched, 300);  // the texts do exercise the rule
}

TEST(LogMaskerTest, NonAsciiTextIsKept) {
  const QString text = QStringLiteral("Подключение к серверу 東京 ✓ — ok");
  EXPECT_EQ(LogMasker::mask(text), text);
}

}  // namespace
}  // namespace orv::ui
