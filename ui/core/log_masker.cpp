#include "ui/core/log_masker.h"

#include <QRegularExpression>
#include <array>
#include <functional>

#include "ui/core/ecma_regex.h"

namespace orv::ui {
namespace {

struct Rule {
  QRegularExpression re;
  // Cheap test that a text may hold a match; skips the expression otherwise.
  bool (*may_match)(const QString&);
  std::function<QString(const QRegularExpressionMatch&)> replace;
};

bool hasRunOf(const QString& text, qsizetype n) {
  qsizetype run = 0;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool word = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
                      u == u'-' || u == u'+' || u == u'/';
    run = word ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

QRegularExpression compile(const char* pattern, bool caseless = false) {
  return ecmaRegex(QString::fromUtf8(pattern), caseless);
}

QString fixed(const char* text) { return QString::fromUtf8(text); }

std::array<Rule, 8> makeRules() {
  return {{
      {compile(R"((/Users/|/home/|[A-Za-z]:\\Users\\|[A-Za-z]:/Users/)([^/\\\s]+))"),
       [](const QString& t) { return t.contains(u"/home/") || t.contains(u"Users"); },
       [](const QRegularExpressionMatch& m) { return m.captured(1) + QStringLiteral("<user>"); }},
      {compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)"),
       [](const QString& t) { return t.contains(u'@'); },
       [](const QRegularExpressionMatch&) { return fixed("<email>"); }},
      // Beyond the plain key words, a key may end in a quote (JSON) and any
      // word ending in "token" is a key (idToken, login_token).
      {compile(R"(\b(api[_\-]?key|api[_\-]?secret|[A-Za-z0-9_]*?[_\-]?token|secret|password|authorization|)"
               R"(private[_\-]?key|preshared[_\-]?key)("?\s*[:=]\s*)((?:bearer|basic)\s+[^\s,;)\]}]+|"[^"]*"|)"
               R"([^\s,;)\]}]+))",
               true),
       [](const QString& t) { return t.contains(u':') || t.contains(u'='); },
       [](const QRegularExpressionMatch& m) { return m.captured(1) + m.captured(2) + QStringLiteral("<redacted>"); }},
      {compile(R"(\bbearer\s+[^\s,;]+)", true),
       [](const QString& t) { return t.contains(u"bearer", Qt::CaseInsensitive); },
       [](const QRegularExpressionMatch&) { return fixed("Bearer <redacted>"); }},
      {compile(R"(\+\d[\d\s\-().]{6,}\d)"), [](const QString& t) { return t.contains(u'+'); },
       [](const QRegularExpressionMatch&) { return fixed("<phone>"); }},
      {compile(R"((?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?![\d.]))"), [](const QString& t) { return t.contains(u'.'); },
       [](const QRegularExpressionMatch&) { return fixed("<ip>"); }},
      {compile(R"(\b[A-Za-z0-9+/]{42,}={1,2})"), [](const QString& t) { return t.contains(u'=') && hasRunOf(t, 42); },
       [](const QRegularExpressionMatch&) { return fixed("<key>"); }},
      {compile(R"(\b[0-9a-fA-F]{32,}\b)"), [](const QString& t) { return hasRunOf(t, 32); },
       [](const QRegularExpressionMatch& m) { return QStringLiteral("<hex:%1>").arg(m.capturedLength()); }},
  }};
}

bool isWordChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
}

// The last rule, a run of 32 or more letters, digits, "_" and "-" holding a
// capital, a small letter and a digit, as the expression
//   \b(?=[A-Za-z0-9_\-]*[A-Z])(?=[A-Za-z0-9_\-]*[a-z])(?=[A-Za-z0-9_\-]*\d)[A-Za-z0-9_\-]{32,}\b
// would match it, but in one pass: the expression's look-aheads rescan the
// rest of the run from every word start, which takes seconds on a long
// "a-a-a-..." text.
}  // namespace

QString LogMasker::maskLongTokens(const QString& text) {
  const qsizetype n = text.size();
  auto in_run = [&](qsizetype k) { return isWordChar(text[k]) || text[k] == u'-'; };
  QString out;
  qsizetype copied = 0;
  qsizetype i = 0;
  while (i < n) {
    if (!in_run(i)) {
      ++i;
      continue;
    }
    const qsizetype s = i;
    while (i < n && in_run(i)) ++i;
    const qsizetype q = i;
    if (q - s < 32) continue;
    // Outside the run there are no word characters.
    auto word = [&](qsizetype k) { return k >= s && k < q && isWordChar(text[k]); };
    qsizetype last_capital = -1;
    qsizetype last_small = -1;
    qsizetype last_digit = -1;
    qsizetype last_word = -1;
    for (qsizetype k = s; k < q; ++k) {
      const char16_t u = text[k].unicode();
      if (u >= u'A' && u <= u'Z') last_capital = k;
      if (u >= u'a' && u <= u'z') last_small = k;
      if (u >= u'0' && u <= u'9') last_digit = k;
      if (isWordChar(text[k])) last_word = k;
    }
    // The longest match ends at the run's last word boundary.
    const qsizetype end = last_word + 1;
    for (qsizetype p = s; p + 32 <= end;) {
      if (word(p - 1) != word(p) && last_capital >= p && last_small >= p && last_digit >= p) {
        out += QStringView(text).mid(copied, p - copied);
        out += QStringLiteral("<token:%1>").arg(end - p);
        copied = end;
        break;
      }
      ++p;
    }
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

namespace {

QString apply(const Rule& rule, const QString& text) {
  if (!rule.may_match(text)) return text;
  auto it = rule.re.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype last = 0;
  while (it.hasNext()) {
    const auto m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += rule.replace(m);
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

}  // namespace

QString LogMasker::mask(const QString& text) {
  // Built once, on first use.
  static const std::array<Rule, 8> kRules = makeRules();
  if (text.isEmpty()) return text;
  QString out = text;
  for (const auto& rule : kRules) out = apply(rule, out);
  return hasRunOf(out, 32) ? maskLongTokens(out) : out;
}

}  // namespace orv::ui
