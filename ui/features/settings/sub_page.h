#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QVBoxLayout;

namespace orv::ui::settings {

// The parts the settings sub-pages (protocol, split tunnelling, trusted
// networks) and the rating sheet are built from.

// Lays out `column` and starts it with the back button and the gap under it.
QVBoxLayout* beginSubPage(QWidget* column, const QString& back_label, std::function<void()> on_back);

// A sub-page's title over its subtitle, inset to line up with the rows' text.
QWidget* subPageHeading(const QString& title, const QString& subtitle);

// Fills `page` with a scroll area holding `column` at most `readable_width` wide.
void fillWithScroll(QWidget* page, QWidget* column, int readable_width);

// Takes the old body out of `slot` and starts a fresh one in `body`; returns its
// column. The caller adds `body` to `slot` once it is filled.
QVBoxLayout* freshBody(QVBoxLayout* slot, QPointer<QWidget>& body);

// The spinner a body shows while its list loads.
void addLoadingSpinner(QVBoxLayout* layout);

}  // namespace orv::ui::settings
