// A receiver's handling of the message catalogue as one table: each kind has a
// handler, is listed as deliberately left alone, or is missing. The table is
// built at compile time (a kind given twice does not compile) and dispatch finds
// a kind's entry by its place in Message, without a chain of branches.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <variant>

#include "protocol/Messages.h"

namespace parla::protocol {

// The place of kind T in Message.
template <class T, std::size_t I = 0>
constexpr std::size_t kindIndex() {
    static_assert(I < std::variant_size_v<Message>, "not a message kind");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Message>, T>) {
        return I;
    } else {
        return kindIndex<T, I + 1>();
    }
}

// The frame type of the kind at place `kind` in Message; 0 for Unknown and past the end.
constexpr std::uint32_t kindType(std::size_t kind) {
    return [kind]<std::size_t... I>(std::index_sequence<I...>) {
        std::uint32_t type = 0;
        (
            [&] {
                using T = std::variant_alternative_t<I, Message>;
                if constexpr (requires { T::kType; }) {
                    if (kind == I) {
                        type = T::kType;
                    }
                }
            }(),
            ...);
        return type;
    }(std::make_index_sequence<std::variant_size_v<Message>>{});
}

// Context: what each handler is given before the message (e.g. the session, or
// the hub and the sending session's id).
template <class... Context>
class MessageHandlers {
  public:
    static constexpr std::size_t kKinds = std::variant_size_v<Message>;
    template <class T>
    using Handler = void (*)(Context..., const T&);

    // Kind T goes to `handler`.
    template <class T>
    constexpr MessageHandlers& on(Handler<T> handler) {
        claim(kindIndex<T>());
        std::get<Handler<T>>(handlers_) = handler;
        return *this;
    }
    // Kinds that are received and deliberately not acted on.
    template <class... T>
    constexpr MessageHandlers& ignore() {
        (claim(kindIndex<T>()), ...);
        return *this;
    }

    // Runs the handler of the message's kind. False when the kind is not acted on.
    bool dispatch(Context... context, const Message& message) const {
        return std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                const Handler<T> handler = std::get<Handler<T>>(handlers_);
                if (handler == nullptr) {
                    return false;
                }
                handler(context..., m);
                return true;
            },
            message);
    }

    // The kind at place `kind` has a handler or is listed as left alone.
    constexpr bool listed(std::size_t kind) const { return kind < kKinds && listed_[kind]; }
    // The kind at place `kind` has a handler.
    constexpr bool handles(std::size_t kind) const {
        return kind < kKinds && handledAt(kind, std::make_index_sequence<kKinds>{});
    }

  private:
    template <class V>
    struct Slots;
    template <class... Ts>
    struct Slots<std::variant<Ts...>> {
        using type = std::tuple<Handler<Ts>...>;
    };

    constexpr void claim(std::size_t kind) {
        if (listed_[kind]) {
            throw "message kind listed twice";  // stops the compile-time build of the table
        }
        listed_[kind] = true;
    }
    template <std::size_t... I>
    constexpr bool handledAt(std::size_t kind, std::index_sequence<I...>) const {
        return ((kind == I && std::get<I>(handlers_) != nullptr) || ...);
    }

    typename Slots<Message>::type handlers_{};
    std::array<bool, kKinds> listed_{};
};

}  // namespace parla::protocol
