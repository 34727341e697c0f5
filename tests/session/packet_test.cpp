/*
 * Checks the MQTT packet encoders and readers without a socket. The encoder tests compare the
 * result byte for byte with packets put together by hand from literals, so a wrong length, flag or
 * field order shows as a mismatch. The reader tests feed scripted bytes through ScriptedSource,
 * which ends in a chosen failure, and compare the parsed header, the error text and, in some
 * tests, the error kind or the number of bytes left over. The remaining-length test joins both
 * halves by reading back what it encoded. Most tests are tables whose rows hold input and
 * expectation, with an empty optional standing for an expected failure.
 */
#include "session/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ostrel::mqtt {
namespace {

// The socket layer's failures for a connection that ended, and for a deadline that passed.
const Error kSocketEnd("read tcp 127.0.0.1:40000->127.0.0.1:1883: end of stream",
                       ErrorKind::kEndOfStream);
// Differs from the end of stream in both text and kind. The ReadPacket table uses it inside a
// body, where a time-out must keep its own text while an end of stream is reworded.
const Error kSocketTimeout("read tcp 127.0.0.1:40000->127.0.0.1:1883: i/o timeout",
                           ErrorKind::kTimeout);

// A string literal passed here is measured up to its first NUL. Bytes that include a NUL therefore
// have to come as a braced list, as the password in the BinaryPassword row does.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Joins the parts in the order given and adds no lengths. The length prefixes in the expected
// packets are written out as literals, so that the encoder's own arithmetic is not used to check
// itself.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Serves `bytes`, then `filler` zero bytes, then fails every read with `failure`, as a socket
// does: a read that cannot be filled consumes what is there and fails. Remembers the largest
// read it was asked for.
class ScriptedSource final : public ByteSource {
 public:
  // By default the script simply ends: no filler, and an end of stream once the bytes are used up.
  // The filler is a count rather than stored data, which lets a test announce a body of 268435455
  // bytes without allocating it.
  explicit ScriptedSource(Bytes bytes, Error failure = kSocketEnd, std::uint64_t filler = 0)
      : bytes_(std::move(bytes)), filler_(filler), failure_(std::move(failure)) {}

  // Fills the span from the script first and then from the filler. If both run out before it is
  // full, the bytes already handed over stay consumed and the failure is returned. With 3 bytes
  // left, a read of 5 takes the 3 and fails, and unread() is then 0. An empty span succeeds even
  // on an exhausted source.
  Error readExact(std::span<std::uint8_t> out) override {
    // Recorded before anything is served, so a request that goes on to fail counts towards the
    // maximum too.
    largestRead_ = std::max(largestRead_, out.size());
    std::size_t done = 0;
    while (done < out.size() && offset_ < bytes_.size()) out[done++] = bytes_[offset_++];
    while (done < out.size() && filler_ > 0) {
      // The smaller of the room left and the filler left. Either the span is then full or the
      // filler is used up, so the loop body runs at most once per call. Taking the minimum also
      // keeps the subtraction below from wrapping around zero.
      const std::size_t n = std::min<std::uint64_t>(out.size() - done, filler_);
      std::fill_n(out.begin() + done, n, 0);
      done += n;
      filler_ -= n;
    }
    if (done < out.size()) return failure_;
    return Error();
  }

  // Lets the huge-body tests prove that a reader does not ask for the announced length in one
  // piece, which would mean a buffer of that size.
  std::size_t largestRead() const { return largestRead_; }
  // Counts script and filler together. Zero after a successful read means the packet was consumed
  // to its last byte, so the next read would start on a header.
  std::size_t unread() const { return bytes_.size() - offset_ + filler_; }

 private:
  Bytes bytes_;
  std::size_t offset_ = 0;
  std::uint64_t filler_;
  Error failure_;
  std::size_t largestRead_ = 0;
};

// ---- Encoding -------------------------------------------------------------------------------

TEST(EncodeConnect, ExactBytesAtBothLevels) {
  // The remaining length 30 is 2 + 4 for the protocol name, 1 for the level, 1 for the flags, 2
  // for the keep-alive and 2 + 18 for the client identifier. At the older level the name is two
  // bytes longer, which makes it 32.
  const Bytes level4 = concat({{0x10, 30, 0x00, 0x04},
                               bytesOf("MQTT"),
                               {0x04, 0x02, 0x00, 30, 0x00, 18},
                               bytesOf("ostrel-host-client")});
  const Bytes level3 = concat({{0x10, 32, 0x00, 0x06},
                               bytesOf("MQIsdp"),
                               {0x03, 0x02, 0x00, 30, 0x00, 18},
                               bytesOf("ostrel-host-client")});
  // Checks the hand-made expectation itself: the two bytes of type and length plus 30, and plus 32
  // below. A typing slip in a literal fails here instead of looking like an encoder fault.
  ASSERT_EQ(level4.size(), 32u);
  ASSERT_EQ(level3.size(), 34u);
  EXPECT_EQ(encodeConnect({.level = kLevel311,
                           .clientId = "ostrel-host-client",
                           .keepAliveSeconds = 30,
                           .cleanSession = true}),
            level4);
  EXPECT_EQ(encodeConnect({.level = kLevel31,
                           .clientId = "ostrel-host-client",
                           .keepAliveSeconds = 30,
                           .cleanSession = true}),
            level3);
}

TEST(EncodeConnect, KeepAliveBigEndianFlagsAndEmptyIdentifier) {
  // The keep-alive of 300 s is 0x012c and goes out high byte first. The flags byte before it is
  // 0x00 because no clean session is asked for. The empty identifier still takes its two length
  // bytes, so the remaining length is 10 + 2 = 12.
  const Bytes expected = {0x10, 12,   0x00, 0x04, 'M',  'Q',  'T',
                          'T',  0x04, 0x00, 0x01, 0x2c, 0x00, 0x00};
  EXPECT_EQ(
      encodeConnect(
          {.level = kLevel311, .clientId = "", .keepAliveSeconds = 300, .cleanSession = false}),
      expected);
}

// One row of the credentials table: the inputs that vary and the packet they must give. The will
// comes last with a default, so rows without one can leave it out.
struct CredentialsCase {
  const char* label;
  std::uint8_t level;
  // No value and an empty value are different inputs. An empty user name sets its flag and sends a
  // length of zero, while an absent one leaves out flag and field alike; EmptyUserAndEmptyPassword
  // and PasswordWithoutUserIsNotSent pin this down.
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  Bytes expected;
  std::optional<Will> will = std::nullopt;
};

// GoogleTest finds this overload through the type's namespace and prints the label when it
// describes a parameter. Without it, a failure would show the struct as raw bytes.
void PrintTo(const CredentialsCase& c, std::ostream* os) {
  *os << c.label;
}

class EncodeConnectCredentials : public ::testing::TestWithParam<CredentialsCase> {};

// The user name and password flags and fields, after the client identifier, at both levels; a
// password without a user name is left out with its flag. The will's flags and fields, between
// the client identifier and the user name.
TEST_P(EncodeConnectCredentials, ExactBytes) {
  const CredentialsCase& c = GetParam();
  EXPECT_EQ(encodeConnect({.level = c.level,
                           .clientId = "ostrel-host-client",
                           .keepAliveSeconds = 30,
                           .cleanSession = true,
                           .username = c.username,
                           .password = c.password,
                           .will = c.will}),
            c.expected);
}

// The variable header up to the protocol level. It stops there because the flags byte that follows
// differs from row to row.
const Bytes kLevel4Head = concat({{0x00, 0x04}, bytesOf("MQTT"), {0x04}});
const Bytes kLevel3Head = concat({{0x00, 0x06}, bytesOf("MQIsdp"), {0x03}});
// Starts with the keep-alive of 30 s, not with the identifier: these two bytes stand between the
// flags and the identifier's length, and neither changes within the table.
const Bytes kClientId = concat({{0x00, 30, 0x00, 18}, bytesOf("ostrel-host-client")});
// The daemon's will: "offline" on its status topic, QoS 1, retained.
const Will kOfflineWill{.topic = "host/pi/status", .payload = "offline", .qos = 1, .retain = true};
// 2 + 14 bytes for the topic and 2 + 7 for the payload, so a row with this will has a remaining
// length 25 greater than the same row without it.
const Bytes kOfflineWillFields =
    concat({{0x00, 14}, bytesOf("host/pi/status"), {0x00, 7}, bytesOf("offline")});

// The flags byte is the sum of what is present: 0x02 clean session, 0x04 will, 0x08 will QoS 1,
// 0x20 will retained, 0x40 password, 0x80 user name. The offline will alone gives 0x2e, and with
// user and password 0xee. The lengths add up the same way: 30 for the bare packet, 25 for the
// will, 6 for "host" and 8 for "s3cret" make the 69 of OfflineWillUserAndPassword. A row added
// here needs both sums done by hand.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeConnectCredentials,
    ::testing::Values(
        CredentialsCase{"UserAndPassword", kLevel311, "host", "s3cret",
                        concat({{0x10, 44},
                                kLevel4Head,
                                {0xc2},
                                kClientId,
                                {0x00, 4},
                                bytesOf("host"),
                                {0x00, 6},
                                bytesOf("s3cret")})},
        CredentialsCase{"UserAndPasswordAtLevel3", kLevel31, "host", "s3cret",
                        concat({{0x10, 46},
                                kLevel3Head,
                                {0xc2},
                                kClientId,
                                {0x00, 4},
                                bytesOf("host"),
                                {0x00, 6},
                                bytesOf("s3cret")})},
        CredentialsCase{
            "UserOnly", kLevel311, "host", std::nullopt,
            concat({{0x10, 36}, kLevel4Head, {0x82}, kClientId, {0x00, 4}, bytesOf("host")})},
        CredentialsCase{"EmptyUserAndEmptyPassword", kLevel311, "", "",
                        concat({{0x10, 34}, kLevel4Head, {0xc2}, kClientId, {0x00, 0}, {0x00, 0}})},
        CredentialsCase{"PasswordWithoutUserIsNotSent", kLevel311, std::nullopt, "s3cret",
                        concat({{0x10, 30}, kLevel4Head, {0x02}, kClientId})},
        // A password is binary data: every byte goes out as it is, NUL and line feed too.
        CredentialsCase{"BinaryPassword", kLevel311, "h", std::string_view("\0\n\xff", 3),
                        concat({{0x10, 38},
                                kLevel4Head,
                                {0xc2},
                                kClientId,
                                {0x00, 1},
                                bytesOf("h"),
                                {0x00, 3, 0x00, 0x0a, 0xff}})},
        CredentialsCase{"OfflineWill", kLevel311, std::nullopt, std::nullopt,
                        concat({{0x10, 55}, kLevel4Head, {0x2e}, kClientId, kOfflineWillFields}),
                        kOfflineWill},
        CredentialsCase{"OfflineWillAtLevel3", kLevel31, std::nullopt, std::nullopt,
                        concat({{0x10, 57}, kLevel3Head, {0x2e}, kClientId, kOfflineWillFields}),
                        kOfflineWill},
        CredentialsCase{"OfflineWillUserAndPassword", kLevel311, "host", "s3cret",
                        concat({{0x10, 69},
                                kLevel4Head,
                                {0xee},
                                kClientId,
                                kOfflineWillFields,
                                {0x00, 4},
                                bytesOf("host"),
                                {0x00, 6},
                                bytesOf("s3cret")}),
                        kOfflineWill},
        CredentialsCase{"OfflineWillUserAndPasswordAtLevel3", kLevel31, "host", "s3cret",
                        concat({{0x10, 71},
                                kLevel3Head,
                                {0xee},
                                kClientId,
                                kOfflineWillFields,
                                {0x00, 4},
                                bytesOf("host"),
                                {0x00, 6},
                                bytesOf("s3cret")}),
                        kOfflineWill},
        CredentialsCase{"OfflineWillUserOnly", kLevel311, "host", std::nullopt,
                        concat({{0x10, 61},
                                kLevel4Head,
                                {0xae},
                                kClientId,
                                kOfflineWillFields,
                                {0x00, 4},
                                bytesOf("host")}),
                        kOfflineWill},
        // QoS 0, not retained, empty topic and payload: the will flag alone.
        CredentialsCase{"BareWill", kLevel311, std::nullopt, std::nullopt,
                        concat({{0x10, 34}, kLevel4Head, {0x06}, kClientId, {0x00, 0, 0x00, 0}}),
                        Will{}}),
    [](const auto& info) { return std::string(info.param.label); });

// A remaining length past 127 takes two bytes: the lengths of a long password are counted in.
TEST(EncodeConnect, LongPasswordTakesATwoByteRemainingLength) {
  // With a one-byte user name, 200 characters take the packet past the 127 that a single length
  // byte can hold.
  const std::string password(200, 'p');
  const Bytes packet = encodeConnect({.level = kLevel311,
                                      .clientId = "ostrel-host-client",
                                      .keepAliveSeconds = 30,
                                      .username = "u",
                                      .password = password});
  // 30 + 2 + 1 + 2 + 200 = 235 = 0x6b + 1 * 128
  ASSERT_EQ(packet.size(), 3u + 235u);
  // The low seven bits come first, and the top bit says that another length byte follows.
  EXPECT_EQ(packet[1], 0x6b | 0x80);
  EXPECT_EQ(packet[2], 0x01);
  EXPECT_EQ(std::string(packet.end() - 200, packet.end()), password);
}

TEST(EncodePublish, ReportOfHostPi) {
  const std::string payload = "192.168.1.20";
  // The retain argument is bit 0 of the first byte, hence 0x31 here and 0x30 in the next test. The
  // length 0x15 is 21: 2 + 7 for the topic and 12 for the payload. The payload has no length of
  // its own and runs to the end of the packet.
  auto packet = encodePublish("host/pi", bytesOf(payload), true);
  ASSERT_TRUE(packet) << packet.error().text();
  const Bytes expected =
      concat({{0x31, 0x15, 0x00, 0x07}, bytesOf("host/pi"), bytesOf("192.168.1.20")});
  ASSERT_EQ(expected.size(), 23u);
  EXPECT_EQ(*packet, expected);
}

TEST(EncodePublish, WithoutRetainAndOnTheBareTopic) {
  auto packet = encodePublish("host/", bytesOf("10.0.0.1"), false);
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_EQ(*packet, concat({{0x30, 15, 0x00, 0x05}, bytesOf("host/"), bytesOf("10.0.0.1")}));
}

// A remaining length and the bytes that must encode it, low seven bits first.
struct LengthCase {
  std::size_t remaining;
  Bytes lengthBytes;
};

class PublishRemainingLength : public ::testing::TestWithParam<LengthCase> {};

// The packet's remaining length takes one to four bytes, and the reader gives back the value.
TEST_P(PublishRemainingLength, EncodedAndReadBack) {
  const LengthCase& c = GetParam();
  const std::string topic = "host/pi";
  // Sized so that the topic's two length bytes, the topic and the payload add up to the wanted
  // remaining length. The smallest possible value is 2 + 7 = 9, an empty payload; anything less
  // would wrap around as an unsigned size.
  const Bytes payload(c.remaining - 2 - topic.size(), 'x');
  auto packet = encodePublish(topic, payload, true);
  ASSERT_TRUE(packet) << packet.error().text();
  ASSERT_EQ(packet->size(), 1 + c.lengthBytes.size() + c.remaining);
  EXPECT_EQ(Bytes(packet->begin() + 1, packet->begin() + 1 + c.lengthBytes.size()), c.lengthBytes);
  EXPECT_EQ(Bytes(packet->end() - payload.size(), packet->end()), payload);

  // The encoder's output is used as the reader's input, so the two must agree on the length.
  // Nothing left unread shows that the reader consumed exactly what the encoder announced.
  ScriptedSource in(*packet);
  auto read = readPacket(in);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->header.type, kPublish);
  EXPECT_EQ(read->header.flags, 0x01);
  EXPECT_EQ(read->header.remainingLength, c.remaining);
  EXPECT_EQ(in.unread(), 0u);
}

// The values on both sides of each step to one more length byte: 127 and 128, 16383 and 16384,
// 2097151 and 2097152. The row of 9 is the shortest packet this topic allows.
INSTANTIATE_TEST_SUITE_P(Boundaries, PublishRemainingLength,
                         ::testing::Values(LengthCase{9, {0x09}}, LengthCase{127, {0x7f}},
                                           LengthCase{128, {0x80, 0x01}},
                                           LengthCase{16383, {0xff, 0x7f}},
                                           LengthCase{16384, {0x80, 0x80, 0x01}},
                                           LengthCase{2097151, {0xff, 0xff, 0x7f}},
                                           LengthCase{2097152, {0x80, 0x80, 0x80, 0x01}}));

TEST(EncodePublish, TopicLengthLimit) {
  // The topic's length field has 16 bits, so 65535 is the longest that fits. The remaining length
  // is then 65537, which takes three bytes at indexes 1 to 3 and puts the topic's length at
  // indexes 4 and 5. One byte more must give an error rather than a length cut down to 16 bits.
  const std::string longest(65535, 'a');
  auto ok = encodePublish(longest, {}, true);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)[4], 0xff);
  EXPECT_EQ((*ok)[5], 0xff);

  auto tooLong = encodePublish(std::string(65536, 'a'), bytesOf("10.0.0.1"), true);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(),
            "topic name too long: 65536 bytes, an MQTT string holds at most 65535");
}

TEST(EncodePingreq, TwoBytes) {
  EXPECT_EQ(encodePingreq(), (Bytes{0xc0, 0x00}));
}

// ---- Fixed header ---------------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  Bytes input;
  std::optional<FixedHeader> header;  // expected on success
  std::string error;                  // expected text on failure
  // Checked after failures as well as successes. The reader must leave the body alone: FlagsKept
  // announces two bytes and expects both still in the source.
  std::size_t unread = 0;             // bytes left in the source afterwards
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadFixedHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadFixedHeader, Table) {
  const HeaderCase& c = GetParam();
  ScriptedSource in(c.input);
  auto header = readFixedHeader(in);
  if (c.header) {
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->type, c.header->type);
    EXPECT_EQ(header->flags, c.header->flags);
    EXPECT_EQ(header->remainingLength, c.header->remainingLength);
  } else {
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().text(), c.error);
  }
  EXPECT_EQ(in.unread(), c.unread);
}

// The first byte splits into type and flags, so 0x3b is type 3 with flags 0x0b. Each length byte
// adds seven bits, and four bytes of 0x7f value give 268435455, the largest length. In
// FourthByteEndsLength the 0x05 must stay unread, since a fifth length byte would swallow the
// start of the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFixedHeader,
    ::testing::Values(
        HeaderCase{"Pingresp", {0xd0, 0x00}, FixedHeader{13, 0, 0}, ""},
        HeaderCase{"FlagsKept", {0x3b, 0x02, 0xaa, 0xbb}, FixedHeader{3, 0x0b, 2}, "", 2},
        HeaderCase{"Disconnect", {0xe0, 0x00}, FixedHeader{14, 0, 0}, ""},
        HeaderCase{
            "LargestLength", {0x30, 0xff, 0xff, 0xff, 0x7f}, FixedHeader{3, 0, 268435455}, ""},
        // The fourth length byte ends the length whatever its continuation bit says.
        HeaderCase{"FourthByteEndsLength",
                   {0x30, 0xff, 0xff, 0xff, 0xff, 0x05},
                   FixedHeader{3, 0, 268435455},
                   "",
                   1},
        HeaderCase{"TypeFifteen", {0xf0, 0x00}, std::nullopt, "unsupported packet type 0xf"},
        HeaderCase{"TypeZero", {0x00, 0x00}, std::nullopt, "unsupported packet type 0x0"},
        // The length is read before the type is judged.
        HeaderCase{"TypeJudgedAfterLength", {0xf0}, std::nullopt, kSocketEnd.text()},
        HeaderCase{"EndInsideLength", {0x30, 0x80}, std::nullopt, kSocketEnd.text()},
        HeaderCase{"EndBeforeFirstByte", {}, std::nullopt, kSocketEnd.text()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- CONNACK --------------------------------------------------------------------------------

struct ConnackCase {
  const char* name;
  Bytes input;
  // Empty when the row expects a failure, in which case the error text is compared instead.
  std::optional<Connack> connack;
  std::string error;
};

void PrintTo(const ConnackCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadConnack : public ::testing::TestWithParam<ConnackCase> {};

TEST_P(ReadConnack, Table) {
  const ConnackCase& c = GetParam();
  ScriptedSource in(c.input);
  auto connack = readConnack(in);
  if (c.connack) {
    ASSERT_TRUE(connack) << connack.error().text();
    EXPECT_EQ(connack->sessionPresent, c.connack->sessionPresent);
    EXPECT_EQ(connack->returnCode, c.connack->returnCode);
  } else {
    ASSERT_FALSE(connack);
    EXPECT_EQ(connack.error().text(), c.error);
  }
}

// Two different ends are told apart. A body announced too short for its two fields gives the plain
// "end of stream", while a stream that stops inside a body passes on the socket's own text.
// MalformedPublishFirst shows that a first packet of the wrong type is still parsed before it is
// turned away, because its own fault is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadConnack,
    ::testing::Values(
        ConnackCase{"Accepted", {0x20, 0x02, 0x00, 0x00}, Connack{false, 0}, ""},
        ConnackCase{"SessionPresent", {0x20, 0x02, 0x01, 0x00}, Connack{true, 0}, ""},
        // Only bit 0 of the first body byte counts; header flags are not checked.
        ConnackCase{"OtherBitsIgnored", {0x2f, 0x02, 0xfe, 0x05}, Connack{false, 5}, ""},
        ConnackCase{"Refused", {0x20, 0x02, 0x01, 0x05}, Connack{true, 5}, ""},
        ConnackCase{"ThirdByteIgnored", {0x20, 0x03, 0x00, 0x00, 0x07}, Connack{false, 0}, ""},
        ConnackCase{"BodyOfOneByte", {0x20, 0x01, 0x00}, std::nullopt, "end of stream"},
        ConnackCase{"EmptyBody", {0x20, 0x00}, std::nullopt, "end of stream"},
        ConnackCase{"EndInsideBody", {0x20, 0x02, 0x00}, std::nullopt, kSocketEnd.text()},
        ConnackCase{"NothingAtAll", {}, std::nullopt, kSocketEnd.text()},
        // A TLS listener's alert (protocol version) to a CONNECT sent in the clear.
        ConnackCase{"TlsAlertRecord",
                    {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46},
                    std::nullopt,
                    "the broker answered with TLS"},
        ConnackCase{
            "PingrespFirst", {0xd0, 0x00}, std::nullopt, "non-CONNACK first packet received"},
        ConnackCase{"PublishFirst",
                    {0x30, 0x04, 0x00, 0x01, 'a', 'b'},
                    std::nullopt,
                    "non-CONNACK first packet received"},
        ConnackCase{"MalformedPublishFirst",
                    {0x30, 0x03, 0x00, 0x05, 'a'},
                    std::nullopt,
                    "malformed PUBLISH: topic longer than packet"},
        ConnackCase{"TypeFifteen", {0xf0, 0x00}, std::nullopt, "unsupported packet type 0xf"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Packets on an established connection ---------------------------------------------------

struct PacketCase {
  const char* name;
  Bytes input;
  Error failure;  // what the source says when its bytes run out
  // Empty when the row expects a failure. Otherwise the type alone is compared, together with the
  // source being empty, which shows that the body was consumed too.
  std::optional<std::uint8_t> type;
  std::string error;
};

void PrintTo(const PacketCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(ReadPacket, Table) {
  const PacketCase& c = GetParam();
  ScriptedSource in(c.input, c.failure);
  auto packet = readPacket(in);
  if (c.type) {
    ASSERT_TRUE(packet) << packet.error().text();
    EXPECT_EQ(packet->header.type, *c.type);
    EXPECT_EQ(in.unread(), 0u);
  } else {
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().text(), c.error);
  }
}

// An end of stream inside a body becomes "failed to read expected data", whereas a time-out or a
// closed socket at the same place keeps its text. For a PUBLISH the fields must fit the announced
// length: at QoS 1, flags 0x02, two bytes of packet identifier follow the topic. Publish has 2 + 1
// + 2 + 2 = 7, while QosOnePublishWithoutIdentifier is used up after 2 + 1 = 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPacket,
    ::testing::Values(
        PacketCase{"Pingresp", {0xd0, 0x00}, kSocketEnd, kPingresp, ""},
        PacketCase{"Disconnect", {0xe0, 0x00}, kSocketEnd, kDisconnect, ""},
        PacketCase{"SecondConnack", {0x20, 0x02, 0x00, 0x00}, kSocketEnd, kConnack, ""},
        PacketCase{"SubackAnyBody", {0x90, 0x03, 0x00, 0x01, 0x80}, kSocketEnd, kSuback, ""},
        PacketCase{"Publish",
                   {0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x09, 'h', 'i'},
                   kSocketEnd,
                   kPublish,
                   ""},
        PacketCase{
            "PublishEmptyTopicAndPayload", {0x30, 0x02, 0x00, 0x00}, kSocketEnd, kPublish, ""},
        PacketCase{
            "ConnackOfOneByte", {0x20, 0x01, 0x00}, kSocketEnd, std::nullopt, "end of stream"},
        PacketCase{"PublishTopicLongerThanPacket",
                   {0x30, 0x04, 0x00, 0x03, 'a', 'b'},
                   kSocketEnd,
                   std::nullopt,
                   "malformed PUBLISH: topic longer than packet"},
        PacketCase{"PublishWithoutTopicLength",
                   {0x30, 0x01, 0x00},
                   kSocketEnd,
                   std::nullopt,
                   "malformed PUBLISH: packet too short for its topic length"},
        PacketCase{"QosOnePublishWithoutIdentifier",
                   {0x32, 0x03, 0x00, 0x01, 't'},
                   kSocketEnd,
                   std::nullopt,
                   "malformed PUBLISH: no room for the packet identifier"},
        PacketCase{"BodyEndsEarly",
                   {0x30, 0x10, 0x00, 0x01, 't'},
                   kSocketEnd,
                   std::nullopt,
                   "failed to read expected data"},
        PacketCase{"BodyEndsBeforeFirstByte",
                   {0x90, 0x03},
                   kSocketEnd,
                   std::nullopt,
                   "failed to read expected data"},
        // A stream that ends between packets is the broker closing: its text is passed on.
        PacketCase{"EndBetweenPackets", {}, kSocketEnd, std::nullopt, kSocketEnd.text()},
        PacketCase{"TimeoutInsideBody",
                   {0x30, 0x10, 0x00},
                   kSocketTimeout,
                   std::nullopt,
                   kSocketTimeout.text()},
        PacketCase{
            "ClosedSocketInsideBody",
            {0x30, 0x10, 0x00},
            Error("read tcp 127.0.0.1:40000->127.0.0.1:1883: use of closed network connection",
                  ErrorKind::kClosed),
            std::nullopt,
            "read tcp 127.0.0.1:40000->127.0.0.1:1883: use of closed network connection"},
        PacketCase{
            "TypeFifteen", {0xf0, 0x00}, kSocketEnd, std::nullopt, "unsupported packet type 0xf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadPacket, ConsecutivePacketsReadInOrder) {
  // Four packets of 6, 2, 5 and 2 bytes back to back. A read that took one byte too many or too
  // few would have the next one start on the wrong byte and report another type.
  ScriptedSource in(
      {0x30, 0x04, 0x00, 0x01, 'a', 'b', 0xd0, 0x00, 0x90, 0x03, 0x00, 0x01, 0x00, 0xe0, 0x00});
  std::vector<std::uint8_t> types;
  for (int i = 0; i < 4; ++i) {
    auto packet = readPacket(in);
    ASSERT_TRUE(packet) << packet.error().text();
    types.push_back(packet->header.type);
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{kPublish, kPingresp, kSuback, kDisconnect}));
  // The fifth read starts on a packet boundary, so the socket's text comes through unchanged.
  auto end = readPacket(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), kSocketEnd.text());
}

// The largest announced length is read through and discarded in bounded pieces; the packet
// after it is read normally.
TEST(ReadPacket, HugeBodyIsReadInBoundedPieces) {
  // The filler matches the announced body exactly, so success together with an empty source means
  // the whole body was read through.
  ScriptedSource huge({0x30, 0xff, 0xff, 0xff, 0x7f}, kSocketEnd, 268435455);
  auto packet = readPacket(huge);
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_EQ(packet->header.remainingLength, 268435455u);
  EXPECT_EQ(huge.unread(), 0u);
  EXPECT_LE(huge.largestRead(), 64u * 1024);

  // One filler byte short of the announced length: the shortfall must still be noticed in the last
  // piece, after the others were read and discarded.
  ScriptedSource cut({0x90, 0xff, 0xff, 0xff, 0x7f}, kSocketEnd, 268435454);
  auto short_ = readPacket(cut);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().text(), "failed to read expected data");
}

// What the first answer shows of the protocol the broker speaks, by the error's kind: a stream
// that ends or is reset before its first byte shows nothing at all (a TLS listener, mosquitto's,
// resets a connection whose CONNECT came in the clear; a broker going down does the same); a TLS
// record shows TLS; a stream that ends after some bytes, or fails otherwise, shows neither.
TEST(ReadConnack, WhatTheAnswerShowsOfTheProtocolIsTheErrorsKind) {
  const Error reset("read tcp 127.0.0.1:40000->127.0.0.1:8883: connection reset by peer",
                    ErrorKind::kReset);
  // Made without a kind. The row that uses it expects kOther, so a failure that is neither an end
  // nor a reset is not taken for a missing answer.
  const Error brokenPipe("read tcp a->b: broken pipe");
  struct Case {
    const char* what;
    Bytes input;
    Error failure;
    std::string text;
    ErrorKind kind;
  };
  // The same failure appears before and after the first byte to show that position decides the
  // kind. The reset gives kNoAnswer with nothing read but stays kReset once 0x20 has arrived. The
  // text is the socket's own in both rows, so a caller has to look at the kind to tell them apart.
  const Case cases[] = {
      {"a reset before any byte", {}, reset, reset.text(), ErrorKind::kNoAnswer},
      {"the end before any byte", {}, kSocketEnd, kSocketEnd.text(), ErrorKind::kNoAnswer},
      {"another failure before any byte", {}, brokenPipe, brokenPipe.text(), ErrorKind::kOther},
      {"a TLS alert record",
       {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46},
       kSocketEnd,
       "the broker answered with TLS",
       ErrorKind::kWrongProtocol},
      {"a reset after the first byte", {0x20}, reset, reset.text(), ErrorKind::kReset},
      {"the end inside the body",
       {0x20, 0x02, 0x00},
       kSocketEnd,
       kSocketEnd.text(),
       ErrorKind::kEndOfStream},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since these rows share one test instead of having a test
    // each.
    SCOPED_TRACE(c.what);
    ScriptedSource in(c.input, c.failure);
    auto connack = readConnack(in);
    ASSERT_FALSE(connack);
    EXPECT_EQ(connack.error().text(), c.text);
    EXPECT_EQ(connack.error().kind(), c.kind);
  }
}

TEST(ReadConnack, HugeBodyIsReadInBoundedPieces) {
  // The two scripted body bytes and 268435453 of filler make up the announced 268435455. The
  // session flag and return code 3 must come from the front of the body and survive the discarding
  // of the rest.
  ScriptedSource in({0x20, 0xff, 0xff, 0xff, 0x7f, 0x01, 0x03}, kSocketEnd, 268435453);
  auto connack = readConnack(in);
  ASSERT_TRUE(connack) << connack.error().text();
  EXPECT_TRUE(connack->sessionPresent);
  EXPECT_EQ(connack->returnCode, 3);
  EXPECT_LE(in.largestRead(), 64u * 1024);
}

// ---- Return codes ---------------------------------------------------------------------------

TEST(ConnackReturnText, EveryCode) {
  // The texts are compared exactly, uneven capitals included. Code 0, the accepted connection, has
  // an empty text. Codes without a text of their own carry their number, with samples taken from
  // both ends of the gap between 5 and 254.
  const std::vector<std::pair<int, std::string>> table = {
      {0, ""},
      {1, "unacceptable protocol version"},
      {2, "identifier rejected"},
      {3, "server Unavailable"},
      {4, "bad user name or password"},
      {5, "not Authorized"},
      {6, "connection refused: unknown return code 6"},
      {100, "connection refused: unknown return code 100"},
      {253, "connection refused: unknown return code 253"},
      {254, "network Error"},
      {255, "protocol Violation"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(connackReturnText(static_cast<std::uint8_t>(code)), text) << "code " << code;
  }
  // Starts at 1 because an empty text belongs to acceptance, and no refusal may look like one. The
  // counter is an int: as an 8-bit value it could not pass 255 and the loop would not end.
  for (int code = 1; code <= 255; ++code) {
    EXPECT_FALSE(connackReturnText(static_cast<std::uint8_t>(code)).empty()) << "code " << code;
  }
}

}  // namespace
}  // namespace ostrel::mqtt
