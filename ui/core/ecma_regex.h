#pragma once

#include <QRegularExpression>
#include <QString>

namespace orv::ui {

// A regular expression written in ECMAScript syntax, compiled for Qt's PCRE2.
// The one difference that matters for our patterns: ECMAScript's \s also
// counts the no-break and other Unicode spaces, PCRE2's (without Unicode
// properties, which would widen \d, \w and \b) only ASCII blanks; so \s is
// spelled out as ECMAScript's set.
QRegularExpression ecmaRegex(const QString& pattern, bool caseless = false);

}  // namespace orv::ui
