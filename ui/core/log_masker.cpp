#include "ui/core/log_masker.h"

#include <QRegularExpression>
#include <array>
#include <functional>

namespace orv::ui {
namespace {

// The patterns are written in ECMAScript syntax. PCRE2 without Unicode
// properties reads \s as ASCII blanks only, where ECMAScript also counts the
// no-break and other Unicode spaces; so \s becomes that explicit set, inside a
// bracket expression or on its own.
constexpr char16_t kSpaces[] =
    u"\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

QString ecmaSpaces(const QString& pattern) {
  QString out;
  bool in_class = false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c == u'\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == u's') {
        out += in_class ? QString::fromUtf16(kSpaces) : u'[' + QString::fromUtf16(kSpaces) + u']';
      } else {
        out += c;
        out += pattern[i + 1];
      }
      ++i;
      continue;
    }
    if (c == u'[' && !in_class) in_class = true;
    if (c == u']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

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
  QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
  if (caseless) options |= QRegularExpression::CaseInsensitiveOption;
  QRegularExpression re(ecmaSpaces(QString::fromUtf8(pattern)), options);
  re.optimize();
  return re;
}

QString fixed(const char* text) { return QString::fromUtf8(text); }

std::array<Rule, 9> makeRules() {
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
      {compile(R"(\b(?=[A-Za-z0-9_\-]*[A-Z])(?=[A-Za-z0-9_\-]*[a-z])(?=[A-Za-z0-9_\-]*\d)[A-Za-z0-9_\-]{32,}\b)"),
       [](const QString& t) { return hasRunOf(t, 32); },
       [](const QRegularExpressionMatch& m) { return QStringLiteral("<token:%1>").arg(m.capturedLength()); }},
  }};
}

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
  static const std::array<Rule, 9> kRules = makeRules();
  if (text.isEmpty()) return text;
  QString out = text;
  for (const auto& rule : kRules) out = apply(rule, out);
  return out;
}

}  // namespace orv::ui
