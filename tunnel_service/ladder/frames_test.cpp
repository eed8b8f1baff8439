/*
 * Pins the framing and the upgrade exchange to exact bytes and exact error texts. The framing
 * tests first compare written frames with headers spelled out by hand, then feed handmade input to
 * the reader, and finally run writer and reader against each other over whole buffers. The upgrade
 * tests do the same for the HTTP request and for the node's answer, sharing one sample key whose
 * accept value is known. Nothing here opens a socket, and the tests share no state, so they can
 * run in any order.
 */
#include "ladder/frames.h"

#include <gtest/gtest.h>

#include "ladder/bridge.h"
#include "support/testing.h"

namespace orv::ladder {
namespace {

using testkit::bytes;
using testkit::repeat;

using ws::ReadResult;

// The lengths sit on both sides of each change of form: 125 fits the second byte, 126 to 65535
// take two more bytes, and 65536 takes eight, where it reads 00 00 00 00 00 01 00 00. The last row
// also shows that the writer has no size limit, although readFrame refuses a message of that
// length.
TEST(ClientFrame, LengthFormsAndMasking) {
  // Four different bytes, so a mask applied out of phase gives a wrong body.
  const std::array<uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44};
  struct Case {
    size_t length;
    std::string header;  // up to the mask
  } cases[] = {
      {0, bytes({0x82, 0x80})},
      {125, bytes({0x82, 0x80 | 125})},
      {126, bytes({0x82, 0x80 | 126, 0x00, 126})},
      {148, bytes({0x82, 0xfe, 0x00, 0x94})},  // a handshake initiation
      {65535, bytes({0x82, 0xfe, 0xff, 0xff})},
      {65536, bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    std::string payload(c.length, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256, so shifted or swapped
    // bytes show up; a constant payload would hide them.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string f = ws::clientFrame(ws::kBinary, payload, mask);
    // Fatal on a mismatch, because the substr calls below throw when the frame is shorter than the
    // offset they start from.
    ASSERT_EQ(f.size(), c.header.size() + 4 + c.length) << c.length;
    EXPECT_EQ(f.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(f.substr(c.header.size(), 4), bytes({0x11, 0x22, 0x33, 0x44}));
    std::string body = f.substr(c.header.size() + 4);
    for (size_t i = 0; i < body.size(); ++i) {
      // XOR with the same mask byte undoes the masking. Both sides are narrowed to uint8_t because
      // XOR yields an int and plain char may be signed.
      ASSERT_EQ(static_cast<uint8_t>(body[i] ^ mask[i % 4]), static_cast<uint8_t>(payload[i])) << i;
    }
  }
}

// The mask starts at offset 2, since 32 payload bytes need no extended length. With uniformly
// random masks, two would agree by chance about once in 2^32 runs. 0x8a is FIN (0x80) with the
// pong opcode 10.
TEST(ClientFrame, FreshMaskEachTime) {
  std::string payload(32, 'k');
  std::string a = ws::clientFrame(ws::kPong, payload);
  std::string b = ws::clientFrame(ws::kPong, payload);
  EXPECT_EQ(static_cast<uint8_t>(a[0]), 0x8a);
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
  // Whatever the mask, the node reads the payload back.
  ReadResult r = ws::readFrame(a);
  ASSERT_EQ(r.kind, ReadResult::Kind::kFrame);
  EXPECT_EQ(r.payload, payload);
}

// Rows that end in a failure or in a wait for more bytes have no meaningful opcode or payload, so
// those are compared for whole frames alone. The rows marked "header only" prove that an excessive
// length is refused before its payload arrives, instead of asking for more.
TEST(ReadFrame, Cases) {
  struct Case {
    const char* name;
    std::string in;
    ReadResult::Kind kind;
    uint8_t opcode = 0;
    std::string payload = {};
    std::string error = {};
  } cases[] = {
      {"binary", bytes({0x82, 3, 'a', 'b', 'c'}), ReadResult::Kind::kFrame, 2, "abc"},
      {"reserved bits ignored", bytes({0xf2, 1, 'z'}), ReadResult::Kind::kFrame, 2, "z"},
      {"masked", bytes({0x82, 0x82, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2}), ReadResult::Kind::kFrame, 2, "ab"},
      {"ping", bytes({0x89, 2, 'h', 'i'}), ReadResult::Kind::kFrame, 9, "hi"},
      {"close", bytes({0x88, 0}), ReadResult::Kind::kFrame, 8, ""},
      {"no FIN", bytes({0x02, 1, 'x'}), ReadResult::Kind::kFailed, 0, "", "message is fragmented"},
      {"continuation", bytes({0x80, 1, 'x'}), ReadResult::Kind::kFailed, 0, "", "message is fragmented"},
      {"control without FIN", bytes({0x09, 0}), ReadResult::Kind::kFailed, 0, "", "message is fragmented"},
      {"ping of 125", bytes({0x89, 125}) + std::string(125, 'p'), ReadResult::Kind::kFrame, 9, std::string(125, 'p')},
      {"ping of 126, header only", bytes({0x89, 126, 0, 126}), ReadResult::Kind::kFailed, 0, "",
       "control frame of 126 bytes is longer than 125"},
      {"masked pong of 126", bytes({0x8a, 0x80 | 126, 0, 126, 1, 2, 3, 4}) + std::string(126, 'q'),
       ReadResult::Kind::kFailed, 0, "", "control frame of 126 bytes is longer than 125"},
      {"close of 64-bit huge", bytes({0x88, 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       ReadResult::Kind::kFailed, 0, "", "control frame of 18446744073709551615 bytes is longer than 125"},
      {"reserved control opcode", bytes({0x8b, 126, 0, 200}), ReadResult::Kind::kFailed, 0, "",
       "control frame of 200 bytes is longer than 125"},
      {"64-bit 65536, header only", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}), ReadResult::Kind::kFailed, 0, "",
       "message of 65536 bytes is longer than a datagram"},
      {"64-bit huge", bytes({0x82, 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), ReadResult::Kind::kFailed, 0,
       "", "message of 18446744073709551615 bytes is longer than a datagram"},
      {"empty", "", ReadResult::Kind::kNeedMore},
      {"one byte", bytes({0x82}), ReadResult::Kind::kNeedMore},
      {"16-bit length cut", bytes({0x82, 126, 0}), ReadResult::Kind::kNeedMore},
      {"mask cut", bytes({0x82, 0x81, 1, 2}), ReadResult::Kind::kNeedMore},
      {"payload cut", bytes({0x82, 5, 'a', 'b'}), ReadResult::Kind::kNeedMore},
  };
  for (const Case& c : cases) {
    ReadResult r = ws::readFrame(c.in);
    // The kind decides which of the fields below mean anything, so a mismatch ends the test here.
    ASSERT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == ReadResult::Kind::kFrame) {
      EXPECT_EQ(r.opcode, c.opcode) << c.name;
      EXPECT_EQ(r.payload, c.payload) << c.name;
      // Holds because each row that yields a frame contains exactly one and nothing after it.
      EXPECT_EQ(r.used, c.in.size()) << c.name;
    }
    if (c.kind == ReadResult::Kind::kFailed) {
      // Must be fatal: the next line dereferences the error.
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->text(), c.error) << c.name;
    }
  }
}

// 65535 is the largest length below kMaxMessage. The limit applies to the decoded length and not
// to its encoding, so the longer form of the same number has to pass too.
TEST(ReadFrame, LargestDatagramPassesInAnyLengthForm) {
  std::string payload(65535, 'p');
  std::string sixteen = ws::serverFrame(ws::kBinary, payload);
  // Written by hand, because serverFrame would choose the 16-bit form for this length.
  std::string sixty_four = bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) + payload;
  for (const std::string& in : {sixteen, sixty_four}) {
    // The joined string is a temporary that dies with this statement; the result outlives it
    // because readFrame copies the payload, while a FrameView would be left dangling. The four
    // extra bytes must stay out of `used`.
    ReadResult r = ws::readFrame(in + "tail");
    ASSERT_EQ(r.kind, ReadResult::Kind::kFrame);
    EXPECT_EQ(r.payload.size(), 65535u);
    EXPECT_EQ(r.used, in.size());
  }
}

// Frames written back to back into one buffer, as a batch goes out, and read
// back one after another from it, masked or not: the word-wise masking must
// agree with the byte-wise one whatever the length.
TEST(ReadFrame, BatchReadsBackFrameByFrame) {
  // 7, 8 and 9 surround one masking word, and 125 and 126 surround the change of length form. 1419
  // and 1420 leave 3 and 4 bytes after 177 whole words, and 65535 is the largest length the reader
  // accepts.
  const size_t lengths[] = {0, 1, 7, 8, 9, 125, 126, 1419, 1420, 65535};
  std::string client, server;
  client = "left from before";  // appending keeps what is there
  for (size_t n : lengths) {
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13 + n);
    // Derived from the length, so a mask carried over from another frame is noticed: 1419 is
    // 0x058b and gives 8b a5 5a 05.
    std::array<uint8_t, 4> mask = {static_cast<uint8_t>(n), 0xa5, 0x5a, static_cast<uint8_t>(n >> 8)};
    ws::appendClientFrame(client, ws::kBinary, payload, mask);
    server += ws::serverFrame(ws::kBinary, payload);
  }
  // Skips the 16 characters of "left from before". Both views point into strings that are not
  // changed after this point.
  for (std::string_view in : {std::string_view(client).substr(16), std::string_view(server)}) {
    for (size_t n : lengths) {
      ws::FrameView v = ws::peekFrame(in);
      // Neither call consumes anything, so both see the same frame until remove_prefix below moves
      // on.
      ReadResult r = ws::readFrame(in);
      ASSERT_EQ(r.kind, ReadResult::Kind::kFrame) << n;
      ASSERT_EQ(v.used, r.used) << n;
      ASSERT_EQ(r.payload.size(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.payload[i], static_cast<char>(i * 13 + n)) << n << " at " << i;
      in.remove_prefix(r.used);
    }
    // Each `used` must have been exact for the sum to end precisely at the end of the buffer.
    EXPECT_TRUE(in.empty());
  }
  EXPECT_TRUE(client.starts_with("left from before"));
}

TEST(Upgrade, RequestBytes) {
  // Compared as one string, so the order of the headers, the line endings and the closing blank
  // line all count.
  EXPECT_EQ(detail::upgradeRequest("10.1.2.3:443", "dGhlIHNhbXBsZSBub25jZQ==", "tok"),
            "GET /wg HTTP/1.1\r\n"
            "Host: 10.1.2.3:443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer tok\r\n"
            "\r\n");
  // The example of RFC 6455.
  EXPECT_EQ(detail::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Status and error are judged separately: a 101 with a wrong or absent accept value keeps its
// status yet carries an error, so the status alone does not mean acceptance. Status 0 covers
// answers that could not be parsed, including one with a valid 101 line followed by a bad header
// line. A header line that is short and printable appears bare in the text, while one that was
// escaped or cut is quoted.
TEST(Upgrade, Answers) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* name;
    std::string header;
    int status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"101", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", 101,
       ""},
      {"name in any case, bare LF", "HTTP/1.1 101 OK\nsec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \n\n", 101,
       ""},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n", 101,
       "Sec-WebSocket-Accept does not match the request key"},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 101,
       "Sec-WebSocket-Accept does not match the request key"},
      {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\n", 401, "answer 401 instead of 101"},
      {"200", "HTTP/1.0 200 OK\r\n\r\n", 200, "answer 200 instead of 101"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 0, "malformed HTTP response \"SSH-2.0-x\""},
      {"bad code", "HTTP/1.1 1o1 x\r\n\r\n", 0, "malformed HTTP status code \"1o1\""},
      {"bad header line", "HTTP/1.1 101 x\r\nno colon here\r\n\r\n", 0, "malformed MIME header line: no colon here"},
      {"bad header line, printable", "HTTP/1.1 101 x\r\nsay \"hi\" \\ é\r\n\r\n", 0,
       "malformed MIME header line: say \"hi\" \\ é"},
      // Node bytes in the text: cut to 64 bytes (never inside a character),
      // escaped, and a cut marked after the closing quote.
      {"long junk first line", "\x1b[2J" + std::string(32000, '\x07') + "\r\n\r\n", 0,
       "malformed HTTP response \"\\x1b[2J" + repeat("\\a", 60) + "\"…"},
      {"long code", "HTTP/1.1 " + std::string(32000, '9') + "\r\n\r\n", 0,
       "malformed HTTP status code \"" + std::string(64, '9') + "\"…"},
      {"control characters in a header line", "HTTP/1.1 101 x\r\n\x1b]0;owned\x07\r\n\r\n", 0,
       "malformed MIME header line: \"\\x1b]0;owned\\a\""},
      {"long header line cut before a character", "HTTP/1.1 101 x\r\n" + std::string(63, 'h') + "é and more\r\n\r\n", 0,
       "malformed MIME header line: \"" + std::string(63, 'h') + "\"…"},
  };
  // Two rows show the 64-byte cut. In the long junk line, 4 bytes of "\x1b[2J" and 60 of \x07 make
  // 64. In the last row é takes two bytes in UTF-8 and would straddle the limit after 63 letters,
  // so the text stops at 63.
  for (const Case& c : cases) {
    detail::Upgrade u = detail::checkAnswer(c.header, key);
    EXPECT_EQ(u.status, c.status) << c.name;
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, which is when an error is there
      // to dereference.
      EXPECT_FALSE(u.error) << c.name << ": " << u.error->text();
    } else {
      ASSERT_TRUE(u.error) << c.name;
      EXPECT_EQ(u.error->text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace orv::ladder
