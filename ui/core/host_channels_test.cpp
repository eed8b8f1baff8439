/*
 * Checks the host channel clients and the message codec with no native host present. A test picks
 * a messenger, either one that answers nothing or one that returns a prepared list, makes a call
 * through a client and inspects the result or the bytes the client sent. Sent messages are read
 * back with the program's own codec, while a few literal byte strings pin the wire form itself.
 * Calls in the other direction go straight to handleHostCall, and its encoded answer is decoded
 * and compared.
 */
#include "ui/core/host_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::ui {
namespace {

// A host that answers every channel with one fixed reply and keeps what it got.
class FixedHost : public HostMessenger {
 public:
  explicit FixedHost(std::optional<HostValue::List> reply) : reply_(std::move(reply)) {}
  // An absent reply_ imitates a channel without a handler, which differs from an empty list, a
  // valid reply. Each send overwrites channel and message, so a test sees just the latest call.
  std::optional<QByteArray> send(const QString& ch, const std::optional<QByteArray>& msg) override {
    channel = ch;
    message = msg;
    if (!reply_) return std::nullopt;
    return encodeHostMessage(HostValue{*reply_});
  }
  QString channel;
  std::optional<QByteArray> message;

 private:
  std::optional<HostValue::List> reply_;
};

// Dereferences err() unchecked, so a test must first assert that it is not null.
const Failure& failureOf(const auto& result) { return *result.err()->failure; }

TEST(HostChannelsTest, WithoutAHostEveryCallIsAChannelError) {
  NoHostMessenger none;
  const auto r = AutoProtectHostApi(none).reapply();
  ASSERT_NE(r.err(), nullptr);
  EXPECT_EQ(failureOf(r).kind(), FailureKind::kPlatform);
  EXPECT_EQ(failureOf(r).code(), QStringLiteral("channel-error"));
  EXPECT_EQ(
      failureOf(r).message(),
      QStringLiteral("Unable to establish connection on channel: \"orv.host.orvane_vpn.AutoProtectHostApi.reapply\"."));
  EXPECT_NE(DisplayRegionsHostApi(none).regions().err(), nullptr);
  EXPECT_NE(MenuBarHostApi(none).setMenu(std::nullopt, QStringLiteral("t"), {}).err(), nullptr);
  EXPECT_NE(MenuBarHostApi(none).showWindow().err(), nullptr);
  EXPECT_NE(MenuBarHostApi(none).quit().err(), nullptr);
  EXPECT_NE(NotificationsHostApi(none).isAllowed().err(), nullptr);
  EXPECT_NE(NotificationsHostApi(none).request().err(), nullptr);
  EXPECT_NE(NotificationsHostApi(none).openSettings().err(), nullptr);
  EXPECT_NE(LaunchActionsHostApi(none).takePending().err(), nullptr);
}

TEST(HostChannelsTest, RepliesNullsAndHostErrors) {
  // A list of one null is a reply whose result is null. isAllowed() needs a bool and turns it into
  // "null-error", while takePending() accepts it as no pending action.
  FixedHost null_reply(HostValue::List{HostValue{}});
  const auto allowed = NotificationsHostApi(null_reply).isAllowed();
  ASSERT_NE(allowed.err(), nullptr);
  EXPECT_EQ(failureOf(allowed).code(), QStringLiteral("null-error"));
  const auto pending = LaunchActionsHostApi(null_reply).takePending();
  ASSERT_NE(pending.ok(), nullptr);
  EXPECT_EQ(pending.ok()->value, std::nullopt);
  EXPECT_EQ(null_reply.message, std::nullopt);  // no arguments, no body

  // The length of the reply decides its meaning: two or more elements are an error given as code,
  // message and optional details. Both lengths must fail with the host's own code.
  for (const auto& reply :
       {HostValue::List{HostValue{QStringLiteral("E_HOST")}, HostValue{QStringLiteral("boom")}, HostValue{int64_t{7}}},
        HostValue::List{HostValue{QStringLiteral("E_HOST")}, HostValue{QStringLiteral("boom")}}}) {
    FixedHost failing(reply);
    for (const auto& r : {NotificationsHostApi(failing).request(), NotificationsHostApi(failing).isAllowed()}) {
      ASSERT_NE(r.err(), nullptr);
      EXPECT_EQ(failureOf(r).code(), QStringLiteral("E_HOST"));
      EXPECT_EQ(failureOf(r).message(), QStringLiteral("boom"));
    }
  }

  FixedHost yes(HostValue::List{HostValue{true}});
  EXPECT_EQ(NotificationsHostApi(yes).request().ok()->value, true);
  // An empty list stands for a null result, which is enough for an operation that returns nothing.
  FixedHost done(HostValue::List{});
  EXPECT_NE(MenuBarHostApi(done).quit().ok(), nullptr);
}

TEST(HostChannelsTest, NestedRowsTravelAsRecordsAndIntegersAs64Bits) {
  // The child has an id and the parent has none, so the round trip below covers both states of the
  // optional field.
  MenuBarRow child{QStringLiteral("c"), QStringLiteral("Child"), true, true, false, QString(), {}};
  MenuBarRow row{std::nullopt, QStringLiteral("Top"), false, false, false, QStringLiteral("q"), {child}};
  FixedHost host(HostValue::List{});
  ASSERT_NE(MenuBarHostApi(host).setMenu(QStringLiteral("busy"), QStringLiteral("Orvane"), {row}).ok(), nullptr);
  EXPECT_EQ(host.channel, QStringLiteral("orv.host.orvane_vpn.MenuBarHostApi.setMenu"));
  ASSERT_TRUE(host.message.has_value());
  const auto args = decodeHostMessage(*host.message);
  ASSERT_TRUE(args.has_value());
  const auto& list = std::get<HostValue::List>(args->v);
  // The arguments travel as one list in the order of the parameters: status, title, rows.
  ASSERT_EQ(list.size(), 3u);
  const auto& rows = std::get<HostValue::List>(list[2].v);
  ASSERT_EQ(rows.size(), 1u);
  // Counting the raw byte works because the texts here are ASCII and the sizes small, so 129
  // occurs just as the record type code.
  EXPECT_EQ(host.message->count(static_cast<char>(129)), 2);  // the row and its child
  EXPECT_EQ(MenuBarRow::fromValue(rows[0]), row);

  const QByteArray small = encodeHostMessage(HostValue{int64_t{1}});
  // One type byte, then eight value bytes with the lowest first. The explicit length is needed
  // because the zero bytes would otherwise end the literal early.
  EXPECT_EQ(small, QByteArray("\x04\x01\x00\x00\x00\x00\x00\x00\x00", 9));
  // The decoder also accepts the 32-bit integer form, which the encoder does not write.
  EXPECT_EQ(decodeHostMessage(QByteArray("\x03\x05\x00\x00\x00", 5)), HostValue{int64_t{5}});
  EXPECT_EQ(decodeHostMessage(QByteArray("\x0c\x05", 2)), std::nullopt);  // cut short
}

TEST(HostChannelsTest, RecordsEqualityAndTextForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A plain comparison would make this region unequal even to itself, because not-a-number never
  // equals itself. Zero and minus zero still count as equal.
  const ReservedRegionData a{nan, 0, 10, 20, true, false};
  EXPECT_EQ(a, (ReservedRegionData{nan, -0.0, 10, 20, true, false}));
  EXPECT_NE(a, (ReservedRegionData{nan, 0, 10, 21, true, false}));
  EXPECT_EQ(ReservedRegionData::fromValue(a.toValue()), a);

  const AutoProtectStateData state{true, {QStringLiteral("Home")}};
  EXPECT_EQ(state.toString(), QStringLiteral("AutoProtectStateData(enabled: true, trusted: [Home])"));
  EXPECT_EQ(AutoProtectStateData::fromValue(decodeHostMessage(encodeHostMessage(state.toValue())).value()), state);
  // A value that is not a record yields none instead of a default state.
  EXPECT_EQ(AutoProtectStateData::fromValue(HostValue{true}), std::nullopt);
}

TEST(HostChannelsTest, CallsFromTheHost) {
  QString got;
  const auto ok = handleHostCall(encodeHostMessage(HostValue{HostValue::List{HostValue{QStringLiteral("quit")}}}), true,
                                 [&](const QString& id) { got = id; });
  EXPECT_EQ(got, QStringLiteral("quit"));
  EXPECT_EQ(decodeHostMessage(ok), HostValue{HostValue::List{}});

  // The owner does nothing here, so the three-element error can come only from the absent text
  // argument.
  const auto missing = decodeHostMessage(handleHostCall(std::nullopt, true, [](const QString&) {}));
  EXPECT_EQ(std::get<HostValue::List>(missing->v).size(), 3u);

  // With takes_text false an absent message is acceptable, so the error comes from the throw
  // alone, with the exception's text as the message.
  const auto thrown = decodeHostMessage(
      handleHostCall(std::nullopt, false, [](const QString&) { throw std::runtime_error("owner failed"); }));
  const auto& triple = std::get<HostValue::List>(thrown->v);
  ASSERT_EQ(triple.size(), 3u);
  EXPECT_EQ(triple[0], HostValue{QStringLiteral("error")});
  EXPECT_EQ(triple[1], HostValue{QStringLiteral("owner failed")});
  EXPECT_TRUE(triple[2].isNull());
}

}  // namespace
}  // namespace orv::ui
