#pragma once

#include <QString>
#include <QVBoxLayout>
#include <optional>

#include "ui/core/async.h"
#include "ui/features/auth/auth_texts.h"
#include "ui/features/auth/auth_views.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"

namespace orv::ui::auth {

// What the log-in and create-account forms share; `holder` is the form's state
// holder, `state` its state.

// The form's submit button: a press submits through the holder, the task named `task_name`.
template <typename Holder>
kit::PrimaryButton* makeSubmitButton(const QString& label, Holder& holder, const QString& task_name) {
  auto* submit = new kit::PrimaryButton(label);
  submit->setOnPressed([&holder, task_name] { spawnDetached(task_name, holder.submit()); });
  return submit;
}

// Lays out a form's actions column, its submit button first.
inline QVBoxLayout* beginActions(QWidget* actions, kit::PrimaryButton* submit) {
  auto* a = new QVBoxLayout(actions);
  a->setContentsMargins(0, 0, 0, 0);
  a->setSpacing(0);
  a->addWidget(submit);
  return a;
}

// Ends the actions column: the footer link over the privacy and terms links.
template <typename Holder, typename State>
void addFooterAndLegal(QVBoxLayout* actions, QWidget* footer, const l10n::AppLocalizations& texts, const State& state,
                       Holder& holder) {
  actions->addWidget(footer);
  actions->addSpacing(8);
  actions->addWidget(makeLegalRow(
      texts, state.show_privacy_policy, state.show_terms_of_use,
      [&holder] { spawnDetached(QStringLiteral("privacy policy"), holder.openPrivacyPolicy()); },
      [&holder] { spawnDetached(QStringLiteral("terms of use"), holder.openTermsOfUse()); }));
}

// Points the e-mail and password fields at the state: their errors, whether
// they take input, and whether the password shows.
template <typename State>
void syncCredentials(kit::AppTextField* email, kit::AppTextField* password, const l10n::AppLocalizations& texts,
                     const State& state) {
  const bool idle = !state.is_submitting;
  syncField(email, state.email_error ? std::optional(emailErrorText(texts, *state.email_error)) : std::nullopt, idle);
  syncField(password,
            state.password_error ? std::optional(passwordErrorText(texts, *state.password_error)) : std::nullopt, idle);
  password->setVisibleText(state.is_password_visible);
}

// Points the submit button and the error slot at the state.
template <typename State>
void syncSubmit(kit::PrimaryButton* submit, FormErrorSlot* error_slot, const State& state, const QString& busy_label) {
  submit->setLoading(state.is_submitting, busy_label);
  submit->setSubdued(!state.canSubmit());
  error_slot->setError(state.form_error);
}

}  // namespace orv::ui::auth
