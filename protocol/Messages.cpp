/*
 * Converts control messages between typed records and wire frames, and cuts an incoming byte
 * stream into parsed frames. Received bytes are collected by FrameReader::append(); next() decodes
 * a header, waits for the whole body and passes it to parseMessage(), which picks a parser from a
 * table indexed by frame type. In the other direction buildFrame() visits the variant and lays out
 * the body by its kind. For field-block records both directions walk the same fields() tuple, so a
 * change there alters what is written and what is required on reading.
 */
#include "protocol/Messages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace parla::protocol {
namespace {

// Reads one described field; remembers whether a required key was missing.
template <class T>
class FieldReader {
  public:
    FieldReader(const FieldBlock& block, T& m) : block_(block), m_(m) {}
    void operator()(const IntField<T>& f) {
        if (const auto v = block_.findInt(f.key)) {
            m_.*f.member = *v;
        } else {
            // Reading goes on with the remaining fields; parseBody() asks missing() once after the
            // last one.
            missing_ = true;
        }
    }
    void operator()(const TextField<T>& f) {
        // The found view points into the block, which is local to parseBody(), so the record takes
        // a copy.
        if (const auto v = block_.find(f.key)) {
            (m_.*f.member).assign(v->substr(0, f.limit));
        } else {
            missing_ = true;
        }
    }
    void operator()(const OptionalTextField<T>& f) {
        if (const auto v = block_.find(f.key)) {
            (m_.*f.member).assign(v->substr(0, f.limit));
        }
    }
    bool missing() const { return missing_; }

  private:
    const FieldBlock& block_;
    T& m_;
    bool missing_ = false;
};

// Writes one described field.
template <class T>
class FieldPrinter {
  public:
    FieldPrinter(FieldWriter& w, const T& m) : w_(w), m_(m) {}
    void operator()(const IntField<T>& f) { w_.add(f.key, m_.*f.member); }
    // Two cuts apply: the field's own limit here, then the line length in addText(). For
    // VIDEODEVICE the limit of 127 decides, as its line has room for 239.
    void operator()(const TextField<T>& f) {
        w_.addText(f.key, std::string_view(m_.*f.member).substr(0, f.limit));
    }
    void operator()(const OptionalTextField<T>& f) {
        if (!(m_.*f.member).empty()) {
            w_.addText(f.key, std::string_view(m_.*f.member).substr(0, f.limit));
        }
    }

  private:
    FieldWriter& w_;
    const T& m_;
};

// Records without kMemberTail count as false, so they need not declare it, and the branches that
// touch m.tail are discarded for them.
template <class T>
constexpr bool hasMemberTail() {
    if constexpr (requires { T::kMemberTail; }) {
        return T::kMemberTail;
    } else {
        return false;
    }
}

// Parses the body of one message kind, as its description says.
template <class T>
Error parseBody(std::span<const std::uint8_t> body, Message& out) {
    // The record is filled locally and moved to out at the end, so an error leaves out unchanged.
    // A kEmpty kind matches none of the branches and yields a default record whatever the body
    // holds.
    T m;
    if constexpr (T::kBody == BodyKind::kFields) {
        FieldBlock block;
        if (!block.parse(body)) {
            return Error::kMalformedFields;
        }
        FieldReader<T> reader(block, m);
        std::apply([&](const auto&... f) { (reader(f), ...); }, T::fields());
        if (reader.missing()) {
            return Error::kMissingKey;
        }
        if constexpr (hasMemberTail<T>()) {
            // decode() is given just a pointer, so the length has to be checked before it. A
            // longer tail is accepted.
            if (block.tail().size() < kMemberTailSize) {
                return Error::kShortMemberTail;
            }
            m.tail = MemberTail::decode(block.tail().data());
        }
    } else if constexpr (T::kBody == BodyKind::kData) {
        if (const Error e = parseData(body, m); e != Error::kNone) {
            return e;
        }
    } else if constexpr (T::kBody == BodyKind::kPacket) {
        m.packet.assign(body.begin(), body.end());
    }
    out = std::move(m);
    return Error::kNone;
}

// Builds the body of one message kind into a frame of its type.
template <class T>
Error buildBody(const T& m, Frame& out) {
    if constexpr (T::kBody == BodyKind::kEmpty) {
        return makeFrame(T::kType, {}, out);
    } else if constexpr (T::kBody == BodyKind::kPacket) {
        return makeFrame(T::kType, m.packet, out);
    } else if constexpr (T::kBody == BodyKind::kData) {
        std::array<std::uint8_t, kMaxDataBody> body{};
        // The text length is not written as a field; the receiver derives it from the body size.
        const std::size_t n = std::min(m.text.size(), kMaxDataText);
        writeBe32(body.data(), static_cast<std::uint32_t>(m.from));
        writeBe32(body.data() + 4, static_cast<std::uint32_t>(m.to));
        body[8] = m.kind;
        std::memcpy(body.data() + kDataFixedSize, m.text.data(), n);
        return makeFrame(T::kType, {body.data(), kDataFixedSize + n}, out);
    } else {
        FieldWriter w;
        FieldPrinter<T> printer(w, m);
        std::apply([&](const auto&... f) { (printer(f), ...); }, T::fields());
        std::string text = w.finish();
        if constexpr (hasMemberTail<T>()) {
            // The tail starts right behind the empty line. Its offset is taken before resize() and
            // the data pointer after it, because resizing may move the storage.
            const std::size_t at = text.size();
            text.resize(at + kMemberTailSize);
            m.tail.encode(reinterpret_cast<std::uint8_t*>(text.data()) + at);
        }
        return makeFrame(T::kType,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
    }
}

// Every kind of the catalogue but Unknown, which must be the last alternative.
constexpr std::size_t kKinds = std::variant_size_v<Message> - 1;
// The index sequences below run over the first kKinds alternatives and read kType from each, which
// Unknown does not have.
static_assert(std::is_same_v<std::variant_alternative_t<kKinds, Message>, Unknown>);

using Parser = Error (*)(std::span<const std::uint8_t>, Message&);

// Every frame type of the catalogue is below this.
constexpr std::uint32_t kTypeLimit = 256;

template <std::size_t... I>
constexpr bool typesFit(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, Message>::kType < kTypeLimit) && ...);
}
static_assert(typesFit(std::make_index_sequence<kKinds>{}), "a frame type above the table");

// The dispatch table: frame type to parser; empty entries are types outside the catalogue.
template <std::size_t... I>
constexpr std::array<Parser, kTypeLimit> makeParsers(std::index_sequence<I...>) {
    std::array<Parser, kTypeLimit> table{};
    bool distinct = true;
    (
        [&] {
            using T = std::variant_alternative_t<I, Message>;
            // The slot is tested before it is filled; the other way round every kind would look
            // like a duplicate.
            distinct = distinct && table[T::kType] == nullptr;
            table[T::kType] = &parseBody<T>;
        }(),
        ...);
    if (!distinct) {
        throw "two message kinds share a frame type";  // fails the constant evaluation
    }
    return table;
}
constexpr std::array<Parser, kTypeLimit> kParsers = makeParsers(std::make_index_sequence<kKinds>{});

}  // namespace

std::uint32_t messageType(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::uint32_t {
            using T = std::decay_t<decltype(m)>;
            // An Unknown carries its type as a runtime value, the other kinds as a constant.
            if constexpr (std::is_same_v<T, Unknown>) {
                return m.type;
            } else {
                return T::kType;
            }
        },
        message);
}

Error parseData(std::span<const std::uint8_t> body, Data& out) {
    // Both length checks come before the first read and before out is touched.
    if (body.size() < kDataFixedSize) {
        return Error::kDataTooShort;
    }
    if (body.size() > kMaxDataBody) {
        return Error::kDataTooLong;
    }
    out.from = static_cast<std::int32_t>(readBe32(body.data()));
    out.to = static_cast<std::int32_t>(readBe32(body.data() + 4));
    out.kind = body[8];
    // Whatever follows the fixed part is text, zero bytes included; a body of exactly
    // kDataFixedSize gives an empty text.
    out.text.assign(reinterpret_cast<const char*>(body.data()) + kDataFixedSize,
                    body.size() - kDataFixedSize);
    return Error::kNone;
}

Error parseMessage(std::uint32_t type, std::span<const std::uint8_t> body, Message& out) {
    if (body.size() > kMaxBody) {
        return Error::kBodyTooLong;
    }
    // The range test must come first, as type is used as an index: 300 is past the 256 entries and
    // falls through to Unknown. That is a success, so a stream continues past types it does not
    // know.
    if (type < kTypeLimit && kParsers[type] != nullptr) {
        return kParsers[type](body, out);
    }
    out = Unknown{type};
    return Error::kNone;
}

Error buildFrame(const Message& message, Frame& out) {
    return std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Unknown>) {
                return makeFrame(m.type, {}, out);
            } else {
                return buildBody(m, out);
            }
        },
        message);
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (error_ != Error::kNone) {
        return;
    }
    // Consumed bytes are dropped here and not in next(). A fully consumed buffer is just cleared;
    // otherwise the front is erased once it exceeds 65536 bytes, so the pending bytes are not
    // moved for each small frame. With start_ at 70000 and 70100 bytes held, 100 bytes move to the
    // front.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Call this until it stops returning kFrame, since one append() may complete several frames.
FrameReader::Status FrameReader::next(ParsedFrame& out) {
    if (error_ != Error::kNone) {
        return Status::kError;
    }
    const std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
    if (pending.size() < kHeaderSize) {
        return Status::kNeedMore;
    }
    PacketHeader header;
    if (const Error e = decodeHeader(pending, header); e != Error::kNone) {
        error_ = e;
        return Status::kError;
    }
    // start_ has not moved yet, so the next call decodes the same header again with more bytes
    // behind it.
    if (pending.size() < kHeaderSize + header.length) {
        return Status::kNeedMore;
    }
    const auto body = pending.subspan(kHeaderSize, header.length);
    if (const Error e = parseMessage(header.type, body, out.message); e != Error::kNone) {
        error_ = e;
        return Status::kError;
    }
    out.header = header;
    // The frame counts as consumed once it has parsed; after an error its bytes still show in
    // buffered().
    start_ += kHeaderSize + header.length;
    return Status::kFrame;
}

}  // namespace parla::protocol
