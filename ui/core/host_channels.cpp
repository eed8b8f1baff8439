/*
 * Carries typed calls between the UI and its host as binary messages. Outgoing calls turn their
 * arguments into a HostValue list, which callHost encodes, sends and matches against the reply;
 * the API methods then check the result's type. Incoming calls go through handleHostCall, which
 * answers in the same reply form. The data types convert to and from records whose fields are
 * known by position alone, so the field order in toValue and fromValue must change together, and
 * on the host's side too.
 */
#include "ui/core/host_channels.h"

#include <QStringList>
#include <cmath>
#include <cstring>
#include <exception>

#include "ui/core/app_log.h"

namespace orv::ui {
namespace {

// The byte that leads an encoded value. kInt32 is accepted when reading, but put writes integers
// as kInt64.
enum : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kList = 12,
  kRecord = 129,
};

// Sizes up to 253 take one byte; 254 and 255 are markers for a two-byte or four-byte size that
// follows. So 253 is one byte, while 300 is the byte 254 and then 300 as a uint16_t, in the
// machine's own byte order.
void putSize(QByteArray& out, size_t n) {
  if (n < 254) {
    out.append(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.append(static_cast<char>(254));
    const auto v = static_cast<uint16_t>(n);
    out.append(reinterpret_cast<const char*>(&v), 2);
  } else {
    out.append(static_cast<char>(255));
    const auto v = static_cast<uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&v), 4);
  }
}

// Declared ahead because putList and put call each other for nested values.
void put(QByteArray& out, const HostValue& value);

void putList(QByteArray& out, const HostValue::List& list) {
  putSize(out, list.size());
  for (const auto& item : list) put(out, item);
}

void put(QByteArray& out, const HostValue& value) {
  struct Visitor {
    QByteArray& out;
    void operator()(std::monostate) { out.append(static_cast<char>(kNull)); }
    void operator()(bool b) { out.append(static_cast<char>(b ? kTrue : kFalse)); }
    void operator()(int64_t n) {
      out.append(static_cast<char>(kInt64));
      out.append(reinterpret_cast<const char*>(&n), 8);
    }
    void operator()(double d) {
      // The number is padded to start at a multiple of 8 from the start of the message. With the
      // type byte at offset 0, seven zeros follow and the number fills bytes 8 to 15. Reader skips
      // the same gap, so a value can't be encoded apart and then spliced in at another offset.
      out.append(static_cast<char>(kFloat64));
      while (out.size() % 8 != 0) out.append('\0');
      out.append(reinterpret_cast<const char*>(&d), 8);
    }
    void operator()(const QString& s) {
      out.append(static_cast<char>(kString));
      // The size written is that of the UTF-8 bytes, not of the QString: "ä" has size 2.
      const QByteArray utf8 = s.toUtf8();
      putSize(out, static_cast<size_t>(utf8.size()));
      out.append(utf8);
    }
    void operator()(const HostValue::List& list) {
      out.append(static_cast<char>(kList));
      putList(out, list);
    }
    void operator()(const std::shared_ptr<const HostRecord>& r) {
      out.append(static_cast<char>(kRecord));
      // The fields go out as a complete list value with its own type byte, because Reader reads
      // them back through value().
      out.append(static_cast<char>(kList));
      putList(out, r->fields);
    }
  };
  std::visit(Visitor{out}, value.v);
}

// Reads values from front to back, moving pos_ past what it has taken. A failed read gives nullopt
// and doesn't restore pos_, so a Reader is of no use after a failure. It keeps a reference to the
// bytes, which must outlive it.
class Reader {
 public:
  explicit Reader(const QByteArray& b) : b_(b) {}
  bool atEnd() const { return pos_ == b_.size(); }

  std::optional<HostValue> value(int depth = 0) {
    // Lists and records add a level for what they hold, so this bounds the recursion on a deeply
    // nested message. The outermost value has depth 0.
    if (depth > 64) return std::nullopt;
    const auto type = byte();
    if (!type) return std::nullopt;
    switch (*type) {
      case kNull:
        return HostValue{};
      case kTrue:
        return HostValue{true};
      case kFalse:
        return HostValue{false};
      case kInt32: {
        int32_t n = 0;
        if (!raw(&n, 4)) return std::nullopt;
        return HostValue{int64_t{n}};
      }
      case kInt64: {
        int64_t n = 0;
        if (!raw(&n, 8)) return std::nullopt;
        return HostValue{n};
      }
      // pos_ already stands past the type byte, as out.size() did in put when the padding was
      // added. The skip may run past the end of a short message; raw then refuses the read.
      case kFloat64: {
        while (pos_ % 8 != 0) ++pos_;
        double d = 0;
        if (!raw(&d, 8)) return std::nullopt;
        return HostValue{d};
      }
      case kString: {
        const auto n = size();
        // Checked before fromUtf8, which would otherwise read past the end of the buffer when the
        // stated size is too large.
        if (!n || pos_ + static_cast<qsizetype>(*n) > b_.size()) return std::nullopt;
        QString s = QString::fromUtf8(b_.constData() + pos_, static_cast<qsizetype>(*n));
        pos_ += static_cast<qsizetype>(*n);
        return HostValue{std::move(s)};
      }
      case kList: {
        // The this-> is needed: the new variable hides the method of the same name within its own
        // initializer.
        auto list = this->list(depth);
        if (!list) return std::nullopt;
        return HostValue{std::move(*list)};
      }
      case kRecord: {
        auto fields = value(depth + 1);
        if (!fields || !std::holds_alternative<HostValue::List>(fields->v)) return std::nullopt;
        return HostValue{std::make_shared<const HostRecord>(HostRecord{std::get<HostValue::List>(fields->v)})};
      }
      default:
        return std::nullopt;
    }
  }

 private:
  std::optional<HostValue::List> list(int depth) {
    const auto n = size();
    // An item takes at least its type byte, so a count above the message's length can't be met and
    // is refused before the loop.
    if (!n || *n > static_cast<size_t>(b_.size())) return std::nullopt;
    HostValue::List out;
    for (size_t i = 0; i < *n; ++i) {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return out;
  }
  std::optional<uint8_t> byte() {
    if (pos_ >= b_.size()) return std::nullopt;
    return static_cast<uint8_t>(b_[pos_++]);
  }
  bool raw(void* out, qsizetype n) {
    if (pos_ + n > b_.size()) return false;
    // Copied with memcpy because the bytes may not be aligned for the target type.
    std::memcpy(out, b_.constData() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return true;
  }
  // The reverse of putSize: a first byte below 254 is the size itself, otherwise it tells how many
  // bytes of size follow.
  std::optional<size_t> size() {
    const auto first = byte();
    if (!first) return std::nullopt;
    if (*first < 254) return *first;
    if (*first == 254) {
      uint16_t v = 0;
      if (!raw(&v, 2)) return std::nullopt;
      return v;
    }
    uint32_t v = 0;
    if (!raw(&v, 4)) return std::nullopt;
    return v;
  }

  const QByteArray& b_;
  qsizetype pos_ = 0;
};

// Treats two NaNs as equal, so that a value holding NaN still equals its own copy.
bool sameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

HostValue record(HostValue::List fields) {
  return HostValue{std::make_shared<const HostRecord>(HostRecord{std::move(fields)})};
}

// Gives the fields if the value is a record with exactly `count` of them, else null. The count
// check is what lets the fromValue methods index without further bounds checks. The pointer leads
// into the shared record and is good while something still owns that record.
const HostValue::List* recordFields(const HostValue& value, size_t count) {
  const auto* r = std::get_if<std::shared_ptr<const HostRecord>>(&value.v);
  if (!r || !*r || (*r)->fields.size() != count) return nullptr;
  return &(*r)->fields;
}

// Gives null when the value holds another type. Nothing is converted: an int64_t is not accepted
// where a double is asked for.
template <class T>
const T* as(const HostValue& v) {
  return std::get_if<T>(&v.v);
}

FailurePtr platformError(const QString& code, const QString& message) { return Failure::platform(message, code); }

// Used for the error code of a reply, which may arrive as something other than text. Lists and
// records come out as "null", just as null does.
QString valueText(const HostValue& v) {
  if (const auto* s = as<QString>(v)) return *s;
  if (const auto* b = as<bool>(v)) return boolText(*b);
  if (const auto* n = as<int64_t>(v)) return QString::number(*n);
  if (const auto* d = as<double>(v)) return QString::number(*d);
  return QStringLiteral("null");
}

}  // namespace

bool HostValue::operator==(const HostValue& other) const {
  // Differing types are unequal, so int64_t 1 is not double 1.0. Past this check the std::get
  // calls on `other` can't throw.
  if (v.index() != other.v.index()) return false;
  if (const auto* d = std::get_if<double>(&v)) return sameDouble(*d, std::get<double>(other.v));
  if (const auto* r = std::get_if<std::shared_ptr<const HostRecord>>(&v)) {
    const auto& o = std::get<std::shared_ptr<const HostRecord>>(other.v);
    // Records are compared by their fields, not by pointer, so two separately decoded copies are
    // equal. A null pointer equals only another null pointer.
    return (*r && o) ? (*r)->fields == o->fields : *r == o;
  }
  return v == other.v;
}

QByteArray encodeHostMessage(const HostValue& value) {
  QByteArray out;
  put(out, value);
  return out;
}

std::optional<HostValue> decodeHostMessage(const QByteArray& bytes) {
  Reader r(bytes);
  auto value = r.value();
  // The value must use up the whole message; bytes left over make it invalid.
  if (!value || !r.atEnd()) return std::nullopt;
  return value;
}

QString AutoProtectStateData::toString() const {
  QStringList t;
  for (const auto& s : trusted) t << s;
  return QStringLiteral("AutoProtectStateData(enabled: ") + boolText(enabled) + QStringLiteral(", trusted: [") +
         t.join(QStringLiteral(", ")) + QStringLiteral("])");
}

HostValue AutoProtectStateData::toValue() const {
  HostValue::List t;
  for (const auto& s : trusted) t.push_back(HostValue{s});
  return record({HostValue{enabled}, HostValue{std::move(t)}});
}

std::optional<AutoProtectStateData> AutoProtectStateData::fromValue(const HostValue& value) {
  const auto* f = recordFields(value, 2);
  // Both types are checked before the pointers from as() are dereferenced below. One item that
  // isn't text rejects the whole value.
  if (!f || !as<bool>((*f)[0]) || !as<HostValue::List>((*f)[1])) return std::nullopt;
  AutoProtectStateData out{*as<bool>((*f)[0]), {}};
  for (const auto& item : *as<HostValue::List>((*f)[1])) {
    if (!as<QString>(item)) return std::nullopt;
    out.trusted.push_back(*as<QString>(item));
  }
  return out;
}

// Uses sameDouble so that regions with NaN in the same place compare equal.
bool ReservedRegionData::operator==(const ReservedRegionData& o) const {
  return sameDouble(left, o.left) && sameDouble(top, o.top) && sameDouble(width, o.width) &&
         sameDouble(height, o.height) && is_division == o.is_division && is_active == o.is_active;
}

QString ReservedRegionData::toString() const {
  return QStringLiteral("ReservedRegionData(left: %1, top: %2, width: %3, height: %4, isDivision: %5, isActive: %6)")
      .arg(left)
      .arg(top)
      .arg(width)
      .arg(height)
      .arg(boolText(is_division), boolText(is_active));
}

HostValue ReservedRegionData::toValue() const {
  return record({HostValue{left}, HostValue{top}, HostValue{width}, HostValue{height}, HostValue{is_division},
                 HostValue{is_active}});
}

std::optional<ReservedRegionData> ReservedRegionData::fromValue(const HostValue& value) {
  const auto* f = recordFields(value, 6);
  if (!f) return std::nullopt;
  // The four measures must arrive as doubles; a host that sends a whole number as an integer is
  // refused.
  for (int i = 0; i < 4; ++i) {
    if (!as<double>((*f)[i])) return std::nullopt;
  }
  if (!as<bool>((*f)[4]) || !as<bool>((*f)[5])) return std::nullopt;
  return ReservedRegionData{*as<double>((*f)[0]), *as<double>((*f)[1]), *as<double>((*f)[2]),
                            *as<double>((*f)[3]), *as<bool>((*f)[4]),   *as<bool>((*f)[5])};
}

QString MenuBarRow::toString() const {
  QStringList kids;
  for (const auto& c : children) kids << c.toString();
  return QStringLiteral("MenuBarRow(id: ") + id.value_or(QStringLiteral("null")) + QStringLiteral(", title: ") + title +
         QStringLiteral(", enabled: ") + boolText(enabled) + QStringLiteral(", checked: ") + boolText(checked) +
         QStringLiteral(", separator: ") + boolText(separator) + QStringLiteral(", keyEquivalent: ") + key_equivalent +
         QStringLiteral(", children: [") + kids.join(QStringLiteral(", ")) + QStringLiteral("])");
}

HostValue MenuBarRow::toValue() const {
  HostValue::List kids;
  for (const auto& c : children) kids.push_back(c.toValue());
  // A missing id is sent as null, which is not the same as an empty text. Children are sent as
  // nested records of the same form.
  return record({id ? HostValue{*id} : HostValue{}, HostValue{title}, HostValue{enabled}, HostValue{checked},
                 HostValue{separator}, HostValue{key_equivalent}, HostValue{std::move(kids)}});
}

std::optional<MenuBarRow> MenuBarRow::fromValue(const HostValue& value) {
  const auto* f = recordFields(value, 7);
  if (!f) return std::nullopt;
  const auto& v = *f;
  // The id is the one field that may be null; the rest must have their exact type.
  if ((!v[0].isNull() && !as<QString>(v[0])) || !as<QString>(v[1]) || !as<bool>(v[2]) || !as<bool>(v[3]) ||
      !as<bool>(v[4]) || !as<QString>(v[5]) || !as<HostValue::List>(v[6])) {
    return std::nullopt;
  }
  MenuBarRow row;
  if (const auto* id = as<QString>(v[0])) row.id = *id;
  row.title = *as<QString>(v[1]);
  row.enabled = *as<bool>(v[2]);
  row.checked = *as<bool>(v[3]);
  row.separator = *as<bool>(v[4]);
  row.key_equivalent = *as<QString>(v[5]);
  for (const auto& kid : *as<HostValue::List>(v[6])) {
    // Recurses through the submenus; a single bad row at any level rejects the whole tree.
    auto child = fromValue(kid);
    if (!child) return std::nullopt;
    row.children.push_back(std::move(*child));
  }
  return row;
}

QString hostChannelName(const QString& interface_name, const QString& operation) {
  return QStringLiteral("orv.host.orvane_vpn.") + interface_name + u'.' + operation;
}

// Sends one call and reads the reply, which must be a list. An empty list means done without a
// value, one item is the result, and two or more are an error with code first and message second.
// Failures come back as Err with a platform failure.
Result<HostValue> callHost(HostMessenger& messenger, const QString& interface_name, const QString& operation,
                           const std::optional<HostValue::List>& args, bool nullable_result) {
  const QString channel = hostChannelName(interface_name, operation);
  std::optional<QByteArray> message;
  // Without args no message is sent at all, which differs from sending an encoded empty list.
  if (args) message = encodeHostMessage(HostValue{*args});
  const auto reply = messenger.send(channel, message);
  // No reply, bytes that don't decode and a value that isn't a list all end in the same channel
  // error below.
  const auto decoded = reply ? decodeHostMessage(*reply) : std::nullopt;
  const auto* list = decoded ? as<HostValue::List>(*decoded) : nullptr;
  if (!list) {
    return Err{platformError(
        QStringLiteral("channel-error"),
        QStringLiteral("Unable to establish connection on channel: \"") + channel + QStringLiteral("\"."))};
  }
  if (list->size() > 1) {
    // The code may be of another type and is turned into text, while a message that isn't text
    // becomes an empty string.
    const QString code = valueText((*list)[0]);
    const auto* text = list->size() > 1 ? as<QString>((*list)[1]) : nullptr;
    return Err{platformError(code, text ? *text : QString())};
  }
  // This comes before the null check, so a null value can reach the caller even when
  // nullable_result is false. The typed methods still test the type and then answer with
  // wrongReply.
  if (list->empty()) return Ok<HostValue>{HostValue{}};
  if (!nullable_result && list->front().isNull()) {
    return Err{platformError(QStringLiteral("null-error"),
                             QStringLiteral("Host platform returned null value for non-null return value."))};
  }
  return Ok<HostValue>{list->front()};
}

namespace {

// Shares its code with the failure to connect, so the two can be told apart by message, not by
// code.
FailurePtr wrongReply(const QString& what) {
  return platformError(QStringLiteral("channel-error"), QStringLiteral("Unexpected reply to ") + what);
}

// Drops the result and keeps the failure. Callers pass true for nullable_result, since a null
// reply is a success for them.
Result<> noValue(Result<HostValue> r) {
  if (const auto* e = r.err()) return *e;
  return kOk;
}

const QString kAutoProtect = QStringLiteral("AutoProtectHostApi");
const QString kRegions = QStringLiteral("DisplayRegionsHostApi");
const QString kMenuBar = QStringLiteral("MenuBarHostApi");
const QString kNotifications = QStringLiteral("NotificationsHostApi");
const QString kLaunch = QStringLiteral("LaunchActionsHostApi");

}  // namespace

Result<QString> AutoProtectHostApi::reapply() {
  auto r = callHost(m_, kAutoProtect, QStringLiteral("reapply"), std::nullopt, false);
  if (const auto* e = r.err()) return *e;
  if (const auto* s = as<QString>(r.ok()->value)) return Ok<QString>{*s};
  return Err{wrongReply(QStringLiteral("reapply"))};
}

Result<std::vector<ReservedRegionData>> DisplayRegionsHostApi::regions() {
  auto r = callHost(m_, kRegions, QStringLiteral("regions"), std::nullopt, false);
  if (const auto* e = r.err()) return *e;
  const auto* list = as<HostValue::List>(r.ok()->value);
  if (!list) return Err{wrongReply(QStringLiteral("regions"))};
  std::vector<ReservedRegionData> out;
  for (const auto& item : *list) {
    auto region = ReservedRegionData::fromValue(item);
    // One malformed region fails the whole call, so the caller doesn't get a partial list.
    if (!region) return Err{wrongReply(QStringLiteral("regions"))};
    out.push_back(*region);
  }
  return Ok<std::vector<ReservedRegionData>>{std::move(out)};
}

Result<> MenuBarHostApi::setMenu(const std::optional<QString>& status, const QString& title,
                                 const std::vector<MenuBarRow>& rows) {
  HostValue::List list;
  for (const auto& row : rows) list.push_back(row.toValue());
  // The arguments are known by position: status, title, rows. A missing status is sent as null to
  // keep the other two in place.
  HostValue::List args = {status ? HostValue{*status} : HostValue{}, HostValue{title}, HostValue{std::move(list)}};
  return noValue(callHost(m_, kMenuBar, QStringLiteral("setMenu"), args, true));
}

Result<> MenuBarHostApi::showWindow() {
  return noValue(callHost(m_, kMenuBar, QStringLiteral("showWindow"), std::nullopt, true));
}

Result<> MenuBarHostApi::quit() { return noValue(callHost(m_, kMenuBar, QStringLiteral("quit"), std::nullopt, true)); }

namespace {
// Shared by the calls that answer yes or no; a reply of another type is a failure and isn't taken
// as false.
Result<bool> boolCall(HostMessenger& m, const QString& operation) {
  auto r = callHost(m, kNotifications, operation, std::nullopt, false);
  if (const auto* e = r.err()) return *e;
  if (const auto* b = as<bool>(r.ok()->value)) return Ok<bool>{*b};
  return Err{wrongReply(operation)};
}
}  // namespace

Result<bool> NotificationsHostApi::isAllowed() { return boolCall(m_, QStringLiteral("isAllowed")); }
Result<bool> NotificationsHostApi::request() { return boolCall(m_, QStringLiteral("request")); }
Result<> NotificationsHostApi::openSettings() {
  return noValue(callHost(m_, kNotifications, QStringLiteral("openSettings"), std::nullopt, true));
}

Result<std::optional<QString>> LaunchActionsHostApi::takePending() {
  auto r = callHost(m_, kLaunch, QStringLiteral("takePending"), std::nullopt, true);
  if (const auto* e = r.err()) return *e;
  // Null is a success with nothing in it, so the caller can tell it from a failed call.
  if (r.ok()->value.isNull()) return Ok<std::optional<QString>>{std::nullopt};
  if (const auto* s = as<QString>(r.ok()->value)) return Ok<std::optional<QString>>{*s};
  return Err{wrongReply(QStringLiteral("takePending"))};
}

// Answers a call coming from the host. On success the reply is an empty list; on failure it is a
// list of code, text and null, which is the form callHost reads as an error. If takes_text is
// false, the message isn't looked at and `owner` gets an empty string.
QByteArray handleHostCall(const std::optional<QByteArray>& message, bool takes_text,
                          const std::function<void(const QString&)>& owner) {
  auto error = [](const QString& code, const QString& text) {
    return encodeHostMessage(HostValue{HostValue::List{HostValue{code}, HostValue{text}, HostValue{}}});
  };
  QString arg;
  if (takes_text) {
    const auto decoded = message ? decodeHostMessage(*message) : std::nullopt;
    const auto* list = decoded ? as<HostValue::List>(*decoded) : nullptr;
    // Checked before `owner` is called, so a call with a bad argument has no effect beyond the
    // error reply.
    if (!list || list->empty() || !as<QString>(list->front())) {
      return error(QStringLiteral("error"), QStringLiteral("Argument for the call was null or not a text"));
    }
    arg = *as<QString>(list->front());
  }
  // Turns exceptions from `owner` into error replies, so the host gets an answer and nothing
  // thrown there leaves this function.
  try {
    owner(arg);
  } catch (const std::exception& e) {
    return error(QStringLiteral("error"), QString::fromUtf8(e.what()));
  } catch (...) {
    return error(QStringLiteral("error"), QStringLiteral("unknown error"));
  }
  return encodeHostMessage(HostValue{HostValue::List{}});
}

}  // namespace orv::ui
