/*
 * Rewrites a pattern character by character before compiling it, replacing \s with an explicit
 * list of spaces and tracking whether the position is inside brackets.
 */
#include "ui/core/ecma_regex.h"

namespace orv::ui {
namespace {

constexpr char16_t kSpaces[] =
    u"\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

}  // namespace

QRegularExpression ecmaRegex(const QString& pattern, bool caseless) {
  QString out;
  bool in_class = false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c == u'\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == u's') {
        // Inside a class the bare list joins the class already open, as in [^\s@]; outside it
        // needs brackets of its own.
        out += in_class ? QString::fromUtf16(kSpaces) : u'[' + QString::fromUtf16(kSpaces) + u']';
      } else {
        // Copying an escape as a pair keeps \[ and \] from changing in_class.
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
  QRegularExpression re(out,
                        caseless ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
  re.optimize();
  return re;
}

}  // namespace orv::ui
