// Codec edge cases: frame header, FieldBlock reading and writing, message
// parsing and building, MSG_DATA and stream packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/MessageHandlers.h"
#include "protocol/Messages.h"

namespace parla::protocol::test {

using namespace parla::protocol;

namespace {

// The view carries its length, so zero bytes inside a std::string survive; a plain literal would
// end at its first zero.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Builds a raw control frame whose length field matches the body. The size is not limited here,
// unlike in makeFrame.
std::vector<std::uint8_t> frame(std::uint32_t type, std::string_view body,
                                std::uint8_t marker2 = kMarker2) {
    std::vector<std::uint8_t> out(kHeaderSize);
    encodeHeader(out.data(), PacketHeader{type, static_cast<std::uint32_t>(body.size())});
    // Overwritten after encodeHeader, which writes the correct marker, so that a test can pass a
    // wrong one.
    out[1] = marker2;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One lookup in one block. The value and number are compared only when found is true, so rows for
// absent keys leave them at "" and 0. The name becomes part of the test name and must be unique
// within the suite.
struct FieldCase {
    const char* name;
    std::string body;
    const char* key;
    bool found;
    std::string value;
    std::int32_t number;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of the raw bytes of the struct.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class FieldBlockCases : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldBlockCases, LookUp) {
    const FieldCase& c = GetParam();
    FieldBlock block;
    // The result of parse is not checked, because some rows hold a block that is malformed on
    // purpose; the lookup alone decides.
    block.parse(bytes(c.body));
    const auto v = block.find(c.key);
    // An ASSERT, not an EXPECT: on a mismatch the test stops here, before an empty optional is
    // dereferenced below.
    ASSERT_EQ(v.has_value(), c.found);
    if (c.found) {
        EXPECT_EQ(*v, c.value);
        EXPECT_EQ(*block.findInt(c.key), c.number);
    }
}

// Too long for one line. The limit is 254 bytes counted with the CR LF: "B: ", 249 digits and CR
// LF make 254 and are accepted, while 250 digits make 255 and are refused.
const std::string kLong(260, 'x');

// Keys match exactly, including case, and the first of two equal keys wins. One space after the
// colon is dropped: two spaces before -17abc leave " -17abc", which still reads as -17. "LEVEL:7"
// without the space gives an empty value, read as 0. Numbers outside the 32-bit range saturate, so
// 249 sevens read as 2147483647. Without the empty line at the end no key is found, but a line
// that is too long hides only itself and what follows it.
INSTANTIATE_TEST_SUITE_P(
    Codec, FieldBlockCases,
    ::testing::Values(
        FieldCase{"Plain", "SESSIONID: 42\r\n\r\n", "SESSIONID", true, "42", 42},
        FieldCase{"LowerCaseKey", "sessionid: 42\r\n\r\n", "SESSIONID", false, "", 0},
        FieldCase{"LongerKey", "SESSIONID2: 42\r\n\r\n", "SESSIONID", false, "", 0},
        FieldCase{"NoSpaceAfterColon", "LEVEL:7\r\n\r\n", "LEVEL", true, "", 0},
        FieldCase{"FirstDuplicateWins", "LEVEL: 1\r\nLEVEL: 2\r\n\r\n", "LEVEL", true, "1", 1},
        FieldCase{"NoTerminator", "SESSIONID: 42\r\n", "SESSIONID", false, "", 0},
        FieldCase{"AtoiStopsAtLetter", "GID:  -17abc\r\n\r\n", "GID", true, " -17abc", -17},
        FieldCase{"AtoiNoDigits", "GID: abc\r\n\r\n", "GID", true, "abc", 0},
        FieldCase{"AtoiSaturates", "GID: 99999999999\r\n\r\n", "GID", true, "99999999999",
                  2147483647},
        FieldCase{"AtoiMinimum", "GID: -2147483648\r\n\r\n", "GID", true, "-2147483648",
                  -2147483647 - 1},
        FieldCase{"ValueEndsAtFirstCr", "ROOMPARA: a\rb\r\n\r\n", "ROOMPARA", true, "a", 0},
        FieldCase{"BareLfEndsValue", "ROOMPARA: ab\nGID: 5\r\n\r\n", "ROOMPARA", true, "ab", 0},
        FieldCase{"EmptyLineEndsBlock", "A: 1\r\n\r\nB: 2\r\n\r\n", "B", false, "", 0},
        FieldCase{"LongLineStopsParse", "A: 1\r\nB: " + kLong + "\r\nC: 3\r\n\r\n", "C", false, "",
                  0},
        FieldCase{"KeysBeforeLongLineStay", "A: 1\r\nB: " + kLong + "\r\n\r\n", "A", true, "1", 1},
        FieldCase{"Line254Accepted", "B: " + std::string(249, '7') + "\r\n\r\n", "B", true,
                  std::string(249, '7'), 2147483647},
        FieldCase{"Line255Refused", "B: " + std::string(250, '7') + "\r\n\r\n", "B", false, "", 0},
        FieldCase{"LineWithoutColonHasNoKey", "SESSIONID 5\r\n\r\n", "SESSIONID", false, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldBlock, LinesAfterThe32ndAreIgnored) {
    std::string body;
    // Writes K0 to K39, eight lines more than a block keeps. The parse still succeeds: K31 is the
    // last key kept, and K32 is dropped without an error.
    for (int i = 0; i < 40; ++i) {
        body += "K" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    body += "\r\n";
    FieldBlock block;
    ASSERT_TRUE(block.parse(bytes(body)));
    EXPECT_EQ(block.lineCount(), 32u);
    EXPECT_EQ(block.findInt("K31"), 31);
    EXPECT_FALSE(block.find("K32"));
}

TEST(FieldBlock, TailIsEverythingAfterTheTerminator) {
    FieldBlock block;
    // The block takes the first 8 of the 14 bytes. The other 6 are the tail, including a second
    // empty line, which must stay data because the first one has already ended the block.
    ASSERT_TRUE(block.parse(bytes(std::string("A: 1\r\n\r\n\x01\x02\r\n\r\n", 14))));
    ASSERT_EQ(block.tail().size(), 6u);
    EXPECT_EQ(block.tail()[0], 1);
}

TEST(FieldWriter, CutsTextAtLineBreaksAndToOneLine) {
    // The text holds a line break followed by a LEVEL line. Were it written whole, LEVEL: 900
    // would come before the real LEVEL: 5 and win, since a lookup takes the first duplicate. The
    // cut at the CR leaves only "a".
    const std::string text =
        FieldWriter().addText("ROOMPARA", "a\r\nLEVEL: 900").add("LEVEL", 5).finish();
    EXPECT_EQ(text, "ROOMPARA: a\r\nLEVEL: 5\r\n\r\n");
    // Cut to 249 characters: the 254-byte line less 3 for "B: " and 2 for CR LF. Without the cut,
    // the parser would refuse the line.
    const std::string longText = FieldWriter().addText("B", std::string(400, 'z')).finish();
    FieldBlock block;
    ASSERT_TRUE(block.parse(bytes(longText)));
    EXPECT_EQ(block.find("B")->size(), 249u);
}

// Header reading: markers, length limits.
struct HeaderCase {
    const char* name;
    // May be shorter than a full header, as in the nine-byte row.
    std::vector<std::uint8_t> raw;
    Error expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderCases : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCases, Decode) {
    PacketHeader h;
    EXPECT_EQ(decodeHeader(GetParam().raw, h), GetParam().expected);
}

// Only declares a length; no body follows. encodeHeader checks no limit, so lengths above 1600 can
// be written here and left for decodeHeader to refuse. The markers are replaced afterwards because
// encodeHeader writes the valid pair.
std::vector<std::uint8_t> header(std::uint8_t m1, std::uint8_t m2, std::uint32_t length) {
    std::vector<std::uint8_t> raw(kHeaderSize);
    encodeHeader(raw.data(), PacketHeader{MSG_DATA, length});
    raw[0] = m1;
    raw[1] = m2;
    return raw;
}

// Rows sit on both sides of the limit: 1600 passes and 1601 fails. The nine-byte row has valid
// markers, so its error can come only from the size.
INSTANTIATE_TEST_SUITE_P(
    Codec, HeaderCases,
    ::testing::Values(HeaderCase{"Length1600", header(8, 17, 1600), Error::kNone},
                      HeaderCase{"Length1601", header(8, 17, 1601), Error::kBodyTooLong},
                      HeaderCase{"HugeLength", header(8, 17, 0xFFFFFFFFu), Error::kBodyTooLong},
                      HeaderCase{"SecondMarker16", header(8, 16, 0), Error::kBadMarker},
                      HeaderCase{"FirstMarker9", header(9, 17, 0), Error::kBadMarker},
                      HeaderCase{"NineBytes", {8, 17, 0, 0, 0, 1, 0, 0, 0}, Error::kShortHeader}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole messages: which bodies parse and which fail.
struct ParseCase {
    const char* name;
    std::uint32_t type;
    // A std::string, so that bodies can hold the zero bytes of a member tail or a data body.
    std::string body;
    Error expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

// Compares only the error code; the content of parsed messages is checked by the round-trip cases
// below.
TEST_P(ParseCases, Parse) {
    Message m;
    EXPECT_EQ(parseMessage(GetParam().type, bytes(GetParam().body), m), GetParam().expected);
}

// Limits are tested in pairs: a tail of 143 or 144 bytes, and data bodies of 8 or 9 and 1099 or
// 1100 bytes. Keys that are absent give kMissingKey, while a block without its empty line gives
// kMalformedFields even though SESSIONID is there. Types without a body layout, such as 123 and
// 9999, are no error.
INSTANTIATE_TEST_SUITE_P(
    Codec, ParseCases,
    ::testing::Values(
        ParseCase{"MemberLeaveWithoutSid", MSG_MEMBER_LEAVE, "LEVEL: 1\r\n\r\n",
                  Error::kMissingKey},
        ParseCase{"MemberLeave", MSG_MEMBER_LEAVE, "SESSIONID: 3\r\n\r\n", Error::kNone},
        ParseCase{"KickMalformed", MSG_KICK, "SESSIONID: 3\r\n", Error::kMalformedFields},
        ParseCase{"SessionInfoMissingVideoOnTcp", MSG_SESSION_INFO,
                  "GROUPID: 1\r\nSESSIONID: 2\r\nSTREAMPORT: 3\r\n\r\n", Error::kMissingKey},
        ParseCase{"MemberJoinShortTail", MSG_MEMBER_JOIN,
                  "SESSIONID: 1\r\nLEVEL: 2\r\nGID: 3\r\n\r\n" + std::string(143, '\0'),
                  Error::kShortMemberTail},
        ParseCase{"MemberJoinFullTail", MSG_MEMBER_JOIN,
                  "SESSIONID: 1\r\nLEVEL: 2\r\nGID: 3\r\n\r\n" + std::string(144, '\0'),
                  Error::kNone},
        ParseCase{"Data8Bytes", MSG_DATA, std::string(8, '\0'), Error::kDataTooShort},
        ParseCase{"Data9Bytes", MSG_DATA, std::string(9, '\0'), Error::kNone},
        ParseCase{"Data1099Bytes", MSG_DATA, std::string(1099, 'a'), Error::kNone},
        ParseCase{"Data1100Bytes", MSG_DATA, std::string(1100, 'a'), Error::kDataTooLong},
        ParseCase{"HeartbeatIgnoresBody", MSG_HEARTBEAT, "junk", Error::kNone},
        ParseCase{"Type123NotParsed", MSG_MEMBER_EXTRA, "junk", Error::kNone},
        ParseCase{"UnknownType", 9999, "", Error::kNone},
        ParseCase{"VideoRouteNeedsAllKeys", MSG_VIDEO_ROUTE,
                  "VIDEOSENDSESSIONID: 1\r\nVIDEOSENDOP: 1\r\n\r\n", Error::kMissingKey}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Messages, TokenOpHasExactlyTwoLines) {
    Frame f;
    ASSERT_EQ(buildFrame(TokenOp{7, 3}, f), Error::kNone);
    EXPECT_EQ(f.type(), MSG_TOKEN_OP);
    const std::string body(f.body().begin(), f.body().end());
    EXPECT_EQ(body, "SESSIONID: 7\r\nTOKENOP: 3\r\n\r\n");
    // Bytes 6..9 of the frame are the header's length field, which counts the body without the ten
    // header bytes.
    EXPECT_EQ(readBe32(f.bytes.data() + 6), body.size());
}

TEST(Messages, LoginBodyIsTextPlusTail) {
    // The protocol version and the ticket are left at their defaults: the expected text shows 257
    // for the first and no line for the second.
    Login login;
    login.roomId = 1001;
    login.roomPara = "para";
    login.gid = 10001;
    login.level = 900;
    // 0x01020304 has four different bytes, so a wrong byte order shows. The marks in block bytes 0
    // and 127 show a copy that is shifted or too short.
    login.tail.user = {1, -2, 3, 0x01020304};
    login.tail.block[0] = 0xAB;
    login.tail.block[127] = 0xCD;
    Frame f;
    ASSERT_EQ(buildFrame(login, f), Error::kNone);
    const std::string text =
        "PROTOCOLVERSION: 257\r\nROOMID: 1001\r\nROOMPARA: para\r\nGID: 10001\r\nLEVEL: "
        "900\r\n\r\n";
    // Must stop the test on failure, because the tail is read through a bare pointer below.
    ASSERT_EQ(f.body().size(), text.size() + kMemberTailSize);
    EXPECT_EQ(std::string(f.body().begin(), f.body().begin() + text.size()), text);
    // user values little-endian, block verbatim
    const std::uint8_t* tail = f.body().data() + text.size();
    // The fourth user value starts at tail offset 12, lowest byte first: 0x04 at 12 and 0x01 at
    // 15. The block follows from 16 to 143.
    EXPECT_EQ(tail[12], 0x04);
    EXPECT_EQ(tail[15], 0x01);
    EXPECT_EQ(tail[16], 0xAB);
    EXPECT_EQ(tail[143], 0xCD);
    Message again;
    ASSERT_EQ(parseMessage(MSG_LOGIN, f.body(), again), Error::kNone);
    EXPECT_EQ(std::get<Login>(again), login);
}

TEST(Messages, DataBodyLayout) {
    Frame f;
    // The two integers are big-endian here, unlike the user values in a member tail. With the
    // single byte 0x41 they make up the 9 fixed bytes, and the text follows without a length or a
    // terminating zero.
    ASSERT_EQ(buildFrame(Data{0x01020304, -1, 0x41, "hi"}, f), Error::kNone);
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 'h', 'i'};
    EXPECT_EQ(std::vector<std::uint8_t>(f.body().begin(), f.body().end()), expected);
    // text beyond 1090 bytes is cut
    ASSERT_EQ(buildFrame(Data{1, 0, 1, std::string(2000, 'x')}, f), Error::kNone);
    // 9 fixed bytes and 1090 of text make 1099, the longest body the parser accepts; one more
    // would give kDataTooLong.
    EXPECT_EQ(f.body().size(), kMaxDataBody);
}

TEST(Messages, VideoDeviceKeptTo127Bytes) {
    VideoInfo info{5, 1, 256000, (320 << 16) | 240, 25, 1, std::string(200, 'd')};
    // The device line is 13 + 200 + 2 = 215 bytes, under the 254 limit, so the writer leaves it
    // whole. The cut to 127 seen below therefore happens in parseMessage.
    const std::string body = FieldWriter()
                                 .add("SESSIONID", 5)
                                 .add("HAVEVIDEO", 1)
                                 .add("BITRATE", 256000)
                                 .add("VIDEOSIZE", info.videoSize)
                                 .add("VIDEOFPS", 25)
                                 .add("VIDEOCODEC", 1)
                                 .addText("VIDEODEVICE", info.videoDevice)
                                 .finish();
    Message m;
    ASSERT_EQ(parseMessage(MSG_VIDEO_INFO, bytes(body), m), Error::kNone);
    EXPECT_EQ(std::get<VideoInfo>(m).videoDevice, std::string(127, 'd'));
}

// Every message kind: built to exactly these body bytes, parsed back equal.
struct RoundTripCase {
    const char* name;
    Message message;
    std::uint32_t type;
    std::string body;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

// Must describe the same values as sampleTailBytes(); change both together, or the Login and
// MemberJoin rows fail.
MemberTail sampleTail() {
    MemberTail t;
    t.user = {1, -2, 3, 0x01020304};
    t.block[0] = 0xAB;
    t.block[127] = 0xCD;
    return t;
}

// The 144 tail bytes of sampleTail(): user values little-endian, then the block.
std::string sampleTailBytes() {
    // The length 16 is given because the literal holds zero bytes; without it the string would end
    // after \x01. The value -2 appears as FE FF FF FF.
    std::string out = std::string("\x01\0\0\0\xFE\xFF\xFF\xFF\x03\0\0\0\x04\x03\x02\x01", 16);
    std::string block(kMemberBlockSize, '\0');
    block.front() = '\xAB';
    block.back() = '\xCD';
    return out + block;
}

class RoundTripCases : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripCases, BuildParseEqual) {
    const RoundTripCase& c = GetParam();
    Frame f;
    ASSERT_EQ(buildFrame(c.message, f), Error::kNone);
    EXPECT_EQ(f.type(), c.type);
    EXPECT_EQ(messageType(c.message), c.type);
    // Compared with fixed bytes before parsing back. A mistake made alike by the builder and the
    // parser, such as a misspelt key, would pass a plain round trip but fails here.
    EXPECT_EQ(std::string(f.body().begin(), f.body().end()), c.body);
    EXPECT_EQ(readBe32(f.bytes.data() + 6), c.body.size());
    Message again;
    ASSERT_EQ(parseMessage(f.type(), f.body(), again), Error::kNone);
    EXPECT_EQ(again, c.message);
}

// The body text fixes the order of the keys as well as their values. VIDEOSIZE packs width and
// height: 320 * 65536 + 240 = 20971760. Bodies with zero bytes need an explicit length. In the
// Data row the escape \x41 ends at h only because h is no hex digit; a text starting with a to f
// would be taken into the escape.
const RoundTripCase kRoundTrips[] = {
    {"Heartbeat", Heartbeat{}, MSG_HEARTBEAT, ""},
    {"Login", Login{257, 1001, "para", 10001, 900, std::string(64, 'f'), sampleTail()}, MSG_LOGIN,
     "PROTOCOLVERSION: 257\r\nROOMID: 1001\r\nROOMPARA: para\r\nGID: 10001\r\nLEVEL: "
     "900\r\nTICKET: " +
         std::string(64, 'f') + "\r\n\r\n" + sampleTailBytes()},
    {"LoginAck", LoginAck{1, 2}, MSG_LOGIN_ACK, "LOGINACK: 1\r\nREASON: 2\r\n\r\n"},
    {"SessionInfo", SessionInfo{1, 2, 3, 4}, MSG_SESSION_INFO,
     "GROUPID: 1\r\nSESSIONID: 2\r\nSTREAMPORT: 3\r\nVIDEOONTCP: 4\r\n\r\n"},
    {"Leave", Leave{}, MSG_LEAVE, ""},
    {"Kick", Kick{5}, MSG_KICK, "SESSIONID: 5\r\n\r\n"},
    {"Signal", Signal{}, MSG_SIGNAL, ""},
    {"MemberJoin", MemberJoin{1, 2, 3, sampleTail()}, MSG_MEMBER_JOIN,
     "SESSIONID: 1\r\nLEVEL: 2\r\nGID: 3\r\n\r\n" + sampleTailBytes()},
    {"MemberLeave", MemberLeave{6}, MSG_MEMBER_LEAVE, "SESSIONID: 6\r\n\r\n"},
    {"MemberLevel", MemberLevel{7, 8}, MSG_MEMBER_LEVEL, "SESSIONID: 7\r\nLEVEL: 8\r\n\r\n"},
    {"ChatEnable", ChatEnable{9, 0}, MSG_CHAT_ENABLE, "SESSIONID: 9\r\nCHATENABLE: 0\r\n\r\n"},
    {"MaxVideoFlux", MaxVideoFlux{10}, MSG_MAX_VIDEO_FLUX, "MAXVIDEOFLUX: 10\r\n\r\n"},
    {"VideoInfo", VideoInfo{1, 2, 3, (320 << 16) | 240, 5, 6, "cam"}, MSG_VIDEO_INFO,
     "SESSIONID: 1\r\nHAVEVIDEO: 2\r\nBITRATE: 3\r\nVIDEOSIZE: 20971760\r\nVIDEOFPS: "
     "5\r\nVIDEOCODEC: 6\r\nVIDEODEVICE: cam\r\n\r\n"},
    {"VideoRoute", VideoRoute{1, 2, 3}, MSG_VIDEO_ROUTE,
     "VIDEOSENDSESSIONID: 1\r\nVIDEORECVSESSIONID: 2\r\nVIDEOSENDOP: 3\r\n\r\n"},
    {"VideoSend", VideoSend{4, 1}, MSG_VIDEO_SEND,
     "VIDEOSENDSESSIONID: 4\r\nVIDEOSENDOP: 1\r\n\r\n"},
    {"TokenCount", TokenCount{3}, MSG_TOKEN_COUNT, "TOKENNUMBER: 3\r\n\r\n"},
    {"TokenStatus", TokenStatus{1, 2, 1, 4}, MSG_TOKEN_STATUS,
     "TOKENID: 1\r\nSESSIONID: 2\r\nTOKENSTATUS: 1\r\nCOMMANDSESSIONID: 4\r\n\r\n"},
    {"TokenOp", TokenOp{-7, 3}, MSG_TOKEN_OP, "SESSIONID: -7\r\nTOKENOP: 3\r\n\r\n"},
    {"TokenOpEx", TokenOpEx{1, 0, 2, 3}, MSG_TOKEN_OP_EX,
     "SESSIONID: 1\r\nTOKENOP: 0\r\nTOKENOP_EX_P0: 2\r\nTOKENOP_EX_P1: 3\r\n\r\n"},
    {"TokenConfig", TokenConfig{0, 1, 300}, MSG_TOKEN_CONFIG,
     "TOKENID: 0\r\nTOKENENABLE: 1\r\nTOKENDURATION: 300\r\n\r\n"},
    {"Data", Data{0x01020304, -1, 0x41, "hi"}, MSG_DATA,
     std::string("\x01\x02\x03\x04\xFF\xFF\xFF\xFF\x41hi", 11)},
    {"VideoPacket", VideoPacket{{0x80, 103, 0, 1}}, MSG_VIDEO_PACKET,
     std::string("\x80\x67\x00\x01", 4)},
    {"VideoRecvSwitch", VideoRecvSwitch{1, 1}, MSG_VIDEO_RECV_SWITCH,
     "SESSIONID: 1\r\nVIDEORECVSWITCH: 1\r\n\r\n"},
    {"SessionPair", SessionPair{3, 4}, MSG_SESSION_PAIR,
     "FIRST_SESSIONID: 3\r\nSECOND_SESSIONID: 4\r\n\r\n"},
    {"VideoGap", VideoGap{5}, MSG_VIDEO_GAP, "SESSIONID: 5\r\n\r\n"},
    {"MemberStat", MemberStat{6}, MSG_MEMBER_STAT, "MEMBER_STAT: 6\r\n\r\n"},
    {"Unknown", Unknown{9999}, 9999, ""},
};

INSTANTIATE_TEST_SUITE_P(Codec, RoundTripCases, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// A kind added to the catalogue without a case above fails here.
TEST(Messages, RoundTripTableCoversEveryKind) {
    // Sized from the variant itself, so a new alternative adds an entry that stays false until a
    // row of that kind sets it.
    std::vector<bool> seen(std::variant_size_v<Message>, false);
    for (const RoundTripCase& c : kRoundTrips) {
        seen[c.message.index()] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i]) << "no round-trip case for alternative " << i;
    }
}

// A login without a ticket writes no TICKET line.
TEST(Messages, LoginWithoutTicketHasNoTicketLine) {
    Frame f;
    // The empty room text still gets its ROOMPARA line; only the empty ticket is left out.
    ASSERT_EQ(buildFrame(Login{257, 1, "", 2, 3, "", {}}, f), Error::kNone);
    const std::string body(f.body().begin(), f.body().end());
    // The 144 tail bytes are not text, so they are taken off the end before the comparison.
    EXPECT_EQ(body.substr(0, body.size() - kMemberTailSize),
              "PROTOCOLVERSION: 257\r\nROOMID: 1\r\nROOMPARA: \r\nGID: 2\r\nLEVEL: 3\r\n\r\n");
}

TEST(Messages, OversizedVideoPacketIsRefused) {
    Frame f;
    // The packet bytes are the whole body, so the 1600-byte limit applies to them directly. Unlike
    // the text of a Data message, a packet that is too long is refused and not cut.
    EXPECT_EQ(buildFrame(VideoPacket{std::vector<std::uint8_t>(1601)}, f), Error::kTooLarge);
    EXPECT_EQ(buildFrame(VideoPacket{std::vector<std::uint8_t>(1600)}, f), Error::kNone);
    // 10 header bytes and 1600 of body fill the frame's fixed buffer exactly.
    EXPECT_EQ(f.size, kMaxFrame);
}

TEST(FrameReader, SplitsAStreamFedByteByByte) {
    std::vector<std::uint8_t> stream = frame(MSG_KICK, "SESSIONID: 4\r\n\r\n");
    const auto second = frame(MSG_HEARTBEAT, "");
    stream.insert(stream.end(), second.begin(), second.end());
    FrameReader reader;
    std::vector<Message> got;
    ParsedFrame out;
    // The Kick frame has 10 + 16 = 26 bytes and the Heartbeat 10, so 36 appends should yield two
    // messages. The Heartbeat must be complete at its tenth byte, since no body follows to trigger
    // it.
    for (std::uint8_t b : stream) {
        reader.append({&b, 1});
        while (reader.next(out) == FrameReader::Status::kFrame) {
            got.push_back(out.message);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<Kick>(got[0]).sessionId, 4);
    EXPECT_TRUE(std::holds_alternative<Heartbeat>(got[1]));
    // Nothing may be left over once the last frame has been taken.
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, StaysFailedAfterABadFrame) {
    FrameReader reader;
    // The second marker is 16 instead of 17; the rest of the frame is valid.
    reader.append(frame(MSG_HEARTBEAT, "", 16));
    ParsedFrame out;
    EXPECT_EQ(reader.next(out), FrameReader::Status::kError);
    EXPECT_EQ(reader.error(), Error::kBadMarker);
    // A valid frame after the bad one does not revive the reader: it does not search for the next
    // marker, so the owner needs a new reader to go on.
    reader.append(frame(MSG_HEARTBEAT, ""));
    EXPECT_EQ(reader.next(out), FrameReader::Status::kError);

    FrameReader missing;
    // The frame itself is well formed and only its body lacks SESSIONID. Errors in parsing the
    // message are reported through the same status as errors in the header.
    missing.append(frame(MSG_MEMBER_LEAVE, "X: 1\r\n\r\n"));
    EXPECT_EQ(missing.next(out), FrameReader::Status::kError);
    EXPECT_EQ(missing.error(), Error::kMissingKey);
}

TEST(StreamPackets, HeaderLayoutAndChecks) {
    const auto ka = buildKeepAlive(9, 0x11223344);
    EXPECT_EQ(ka.size(), 44u);
    EXPECT_EQ(ka[0], 0x80);
    EXPECT_EQ(ka[1], PT_KEEPALIVE);
    EXPECT_EQ(ka[3], 9);
    EXPECT_EQ(ka[4], 0x11);
    // Bytes 8..11 are the source id, written as 0, and the remaining 32 are padding.
    for (std::size_t i = 8; i < ka.size(); ++i) {
        EXPECT_EQ(ka[i], 0) << i;
    }
    auto req = buildStreamControl(PT_RESEND_REQUEST, 0x1234, 77);
    req[1] |= 0x80;  // marker bit is ignored on receipt
    StreamHeader h;
    ASSERT_EQ(StreamHeader::decode(req, h), Error::kNone);
    EXPECT_EQ(h, (StreamHeader{PT_RESEND_REQUEST, 0x1234, 77, 0}));
    // One byte short of a header. The length is checked first, so the valid version bits do not
    // matter.
    EXPECT_EQ(StreamHeader::decode(std::span(req).first(11), h), Error::kShortPacket);
    // 0x40 puts version 1 in the top two bits.
    req[0] = 0x40;
    EXPECT_EQ(StreamHeader::decode(req, h), Error::kBadStreamVersion);
}

}  // namespace

namespace {

// Records which handler ran and with what context. An empty text and context 0 mean that none did.
struct Seen {
    std::string what;
    int context = 0;
};

// Built at compile time. A handler receives the Seen reference and the int given to dispatch,
// followed by the message in its own type. Heartbeat and Unknown are listed without a handler;
// kinds such as MemberLeave are not mentioned at all, and the tests below tell these two apart.
constexpr auto kSample = MessageHandlers<Seen&, int>{}
                             .on<Kick>([](Seen& seen, int c, const Kick& m) {
                                 seen = {"kick " + std::to_string(m.sessionId), c};
                             })
                             .on<Data>([](Seen& seen, int c, const Data& m) {
                                 seen = {"data " + m.text, c};
                             })
                             .ignore<Heartbeat, Unknown>();

}  // namespace

// A handled kind reaches its own handler with the context; a kind left alone and a
// kind not listed reach none.
TEST(MessageHandlers, DispatchByKind) {
    struct Row {
        Message message;
        bool handled;
        const char* seen;
    };
    const std::vector<Row> rows = {
        {Kick{7}, true, "kick 7"},   {Data{1, 2, 0, "Ahi"}, true, "data Ahi"},
        {Heartbeat{}, false, ""},    {Unknown{123}, false, ""},
        {MemberLeave{7}, false, ""},
    };
    for (const Row& row : rows) {
        // Fresh for each row, so that the result of an earlier handler cannot pass for this one.
        Seen seen;
        // dispatch returns true only when a handler ran; an ignored kind and an unlisted kind both
        // give false.
        EXPECT_EQ(kSample.dispatch(seen, 5, row.message), row.handled) << row.seen;
        EXPECT_EQ(seen.what, row.seen);
        EXPECT_EQ(seen.context, row.handled ? 5 : 0) << row.seen;
    }
}

TEST(MessageHandlers, ListedAndHandledKinds) {
    struct Row {
        std::size_t kind;
        bool listed, handled;
        std::uint32_t type;
    };
    // An ignored kind counts as listed but not handled. Unknown has type 0 here because its number
    // is held in each message, not fixed by its kind. The last row is one past the final index and
    // must give false and 0.
    const std::vector<Row> rows = {
        {kindIndex<Kick>(), true, true, MSG_KICK},
        {kindIndex<Data>(), true, true, MSG_DATA},
        {kindIndex<Heartbeat>(), true, false, MSG_HEARTBEAT},
        {kindIndex<Unknown>(), true, false, 0},
        {kindIndex<MemberLeave>(), false, false, MSG_MEMBER_LEAVE},
        {kindIndex<MemberStat>(), false, false, MSG_MEMBER_STAT},
        {std::variant_size_v<Message>, false, false, 0},  // past the end
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kSample.listed(row.kind), row.listed) << row.kind;
        EXPECT_EQ(kSample.handles(row.kind), row.handled) << row.kind;
        EXPECT_EQ(kindType(row.kind), row.type) << row.kind;
    }
}

}  // namespace parla::protocol::test
