#pragma once
// One D-Bus value of any type: a basic value, an object path, a signature, a file descriptor,
// an array, a dictionary, a struct or a variant, nested as deep as D-Bus allows. Values carry
// their signature, so an empty array still knows what it holds.
//
// C++ types map to D-Bus types through DBusType<T>: bool b, uint8_t y, int16_t n, uint16_t q,
// int32_t i, uint32_t u, int64_t x, uint64_t t, double d, std::string s, DBusObjectPath o,
// DBusSignature g, DBusUnixFd h, std::vector<T> aT (std::vector<uint8_t> is ay),
// std::map<K, V> a{KV}, std::tuple<T...> (T...), and DBusValue itself v. So
//
//     DBusValue(std::map<std::string, DBusValue>{{"Powered", DBusValue(true)}})   // a{sv}
//     value.get<std::vector<std::string>>()                                       // from as
//
// and readDBusArgs<T...>(args) reads the leading arguments of a message at once. Reading is
// strict about types, with one convenience: a std::string reads an s, an o or a g.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orbilane {

struct DBusObjectPath {
    std::string value;
    friend auto operator<=>(const DBusObjectPath&, const DBusObjectPath&) = default;
};

struct DBusSignature {
    std::string value;
    friend auto operator<=>(const DBusSignature&, const DBusSignature&) = default;
};

// A file descriptor carried in a message. Copies share one descriptor, closed with the last.
class DBusUnixFd {
public:
    DBusUnixFd() = default;
    // Takes ownership of fd.
    static DBusUnixFd adopt(int fd);
    // Keeps a duplicate of fd (close-on-exec); empty if it cannot be duplicated.
    static DBusUnixFd duplicate(int fd);

    int get() const { return fd_ ? *fd_ : -1; }
    explicit operator bool() const { return get() >= 0; }
    // Equal when both refer to the same file (device and inode), or both are empty.
    friend bool operator==(const DBusUnixFd& a, const DBusUnixFd& b);

private:
    std::shared_ptr<const int> fd_;
};

class DBusValue;

template <class T>
struct DBusType;  // defined below for each type that has a D-Bus form

// Which types have a D-Bus form; known before DBusValue is complete, which the DBusType
// definitions need.
template <class T>
inline constexpr bool dbusTyped = false;
template <> inline constexpr bool dbusTyped<bool> = true;
template <> inline constexpr bool dbusTyped<std::uint8_t> = true;
template <> inline constexpr bool dbusTyped<std::int16_t> = true;
template <> inline constexpr bool dbusTyped<std::uint16_t> = true;
template <> inline constexpr bool dbusTyped<std::int32_t> = true;
template <> inline constexpr bool dbusTyped<std::uint32_t> = true;
template <> inline constexpr bool dbusTyped<std::int64_t> = true;
template <> inline constexpr bool dbusTyped<std::uint64_t> = true;
template <> inline constexpr bool dbusTyped<double> = true;
template <> inline constexpr bool dbusTyped<std::string> = true;
template <> inline constexpr bool dbusTyped<DBusObjectPath> = true;
template <> inline constexpr bool dbusTyped<DBusSignature> = true;
template <> inline constexpr bool dbusTyped<DBusUnixFd> = true;
template <> inline constexpr bool dbusTyped<DBusValue> = true;
template <class T>
inline constexpr bool dbusTyped<std::vector<T>> = dbusTyped<T>;
template <class K, class V>
inline constexpr bool dbusTyped<std::map<K, V>> = dbusTyped<K> && dbusTyped<V>;
template <class... T>
inline constexpr bool dbusTyped<std::tuple<T...>> = sizeof...(T) > 0 && (dbusTyped<T> && ...);

template <class T>
concept DBusTyped = dbusTyped<T>;

class DBusValue {
public:
    // An invalid value (type 0); sending one fails with invalidArgs.
    DBusValue() = default;
    DBusValue(const char* text);
    template <class T>
        requires(DBusTyped<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, DBusValue>)
    DBusValue(T&& value) : DBusValue(DBusType<std::remove_cvref_t<T>>::toValue(std::forward<T>(value))) {}

    // Containers built from values; each item must have the given signature, or the result
    // is invalid.
    static DBusValue array(std::string elementSignature, std::vector<DBusValue> items);
    static DBusValue dictionary(std::string keySignature, std::string valueSignature,
                                std::vector<std::pair<DBusValue, DBusValue>> entries);
    static DBusValue structure(std::vector<DBusValue> fields);
    static DBusValue variant(DBusValue inner);
    static DBusValue byteArray(std::string_view bytes);

    bool isValid() const { return type_ != 0; }
    // The D-Bus type code: 'y', 'b', ... 's', 'o', 'g', 'h', 'a', 'r' (struct), 'e' (dictionary
    // entry), 'v'; 0 when invalid.
    char type() const { return type_; }
    std::string signature() const;
    bool isDictionary() const { return type_ == 'a' && signature_.size() > 1 && signature_[1] == '{'; }

    template <class T>
    std::optional<T> get() const {
        return DBusType<T>::fromValue(*this);
    }
    // Any integer type (y n q i u x t) widened, for peers that differ in the integer they send.
    std::optional<std::int64_t> integer() const;
    // The bytes of an ay.
    std::optional<std::string> bytes() const;
    // Elements of an array (other than ay), fields of a struct, key and value of a dictionary
    // entry, or the one value inside a variant; empty for anything else.
    const std::vector<DBusValue>& items() const;
    // The value inside a variant, or null.
    const DBusValue* inner() const;

    // A readable form for logs and test failures, such as {"Powered": <true>}.
    std::string describe() const;

    friend bool operator==(const DBusValue& a, const DBusValue& b);

private:
    template <class>
    friend struct DBusType;
    template <class, char>
    friend struct DBusBasicType;
    using Storage = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                 std::uint32_t, std::int64_t, std::uint64_t, double, std::string, DBusUnixFd,
                                 std::vector<DBusValue>>;

    DBusValue(char type, Storage storage, std::string signature = {})
        : type_(type), signature_(std::move(signature)), storage_(std::move(storage)) {}

    static DBusValue text(char type, std::string value) {
        return DBusValue(type, Storage(std::in_place_type<std::string>, std::move(value)));
    }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&storage_);
    }

    char type_ = 0;
    std::string signature_;  // for containers; basic types answer with their code
    Storage storage_;
};

// The leading values of a message's arguments as the given types; nothing if there are fewer
// or one does not fit. Arguments after them are ignored.
template <class... T>
std::optional<std::tuple<T...>> readDBusArgs(const std::vector<DBusValue>& args);

// ---- The C++ types that have a D-Bus form

template <class T, char Code>
struct DBusBasicType {
    static std::string signature() { return std::string(1, Code); }
    static DBusValue toValue(T value) { return DBusValue(Code, DBusValue::Storage(std::in_place_type<T>, std::move(value))); }
    static std::optional<T> fromValue(const DBusValue& value) {
        if (value.type() != Code) return std::nullopt;
        return *value.template as<T>();
    }
};

template <> struct DBusType<bool> : DBusBasicType<bool, 'b'> {};
template <> struct DBusType<std::uint8_t> : DBusBasicType<std::uint8_t, 'y'> {};
template <> struct DBusType<std::int16_t> : DBusBasicType<std::int16_t, 'n'> {};
template <> struct DBusType<std::uint16_t> : DBusBasicType<std::uint16_t, 'q'> {};
template <> struct DBusType<std::int32_t> : DBusBasicType<std::int32_t, 'i'> {};
template <> struct DBusType<std::uint32_t> : DBusBasicType<std::uint32_t, 'u'> {};
template <> struct DBusType<std::int64_t> : DBusBasicType<std::int64_t, 'x'> {};
template <> struct DBusType<std::uint64_t> : DBusBasicType<std::uint64_t, 't'> {};
template <> struct DBusType<double> : DBusBasicType<double, 'd'> {};
template <> struct DBusType<DBusUnixFd> : DBusBasicType<DBusUnixFd, 'h'> {};

template <>
struct DBusType<std::string> {
    static std::string signature() { return "s"; }
    static DBusValue toValue(std::string value) { return DBusValue::text('s', std::move(value)); }
    static std::optional<std::string> fromValue(const DBusValue& value) {
        if (value.type() != 's' && value.type() != 'o' && value.type() != 'g') return std::nullopt;
        return *value.as<std::string>();
    }
};

template <>
struct DBusType<DBusObjectPath> {
    static std::string signature() { return "o"; }
    static DBusValue toValue(DBusObjectPath value) { return DBusValue::text('o', std::move(value.value)); }
    static std::optional<DBusObjectPath> fromValue(const DBusValue& value) {
        if (value.type() != 'o') return std::nullopt;
        return DBusObjectPath{*value.as<std::string>()};
    }
};

template <>
struct DBusType<DBusSignature> {
    static std::string signature() { return "g"; }
    static DBusValue toValue(DBusSignature value) { return DBusValue::text('g', std::move(value.value)); }
    static std::optional<DBusSignature> fromValue(const DBusValue& value) {
        if (value.type() != 'g') return std::nullopt;
        return DBusSignature{*value.as<std::string>()};
    }
};

// A DBusValue inside a container is a variant.
template <>
struct DBusType<DBusValue> {
    static std::string signature() { return "v"; }
    static DBusValue toValue(DBusValue value) { return DBusValue::variant(std::move(value)); }
    static std::optional<DBusValue> fromValue(const DBusValue& value) {
        if (const auto* inner = value.inner()) return *inner;
        return std::nullopt;
    }
};

template <>
struct DBusType<std::vector<std::uint8_t>> {
    static std::string signature() { return "ay"; }
    static DBusValue toValue(const std::vector<std::uint8_t>& value) {
        return DBusValue::byteArray(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    static std::optional<std::vector<std::uint8_t>> fromValue(const DBusValue& value) {
        auto bytes = value.bytes();
        if (!bytes) return std::nullopt;
        return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
};

template <DBusTyped T>
struct DBusType<std::vector<T>> {
    static std::string signature() { return "a" + DBusType<T>::signature(); }
    static DBusValue toValue(const std::vector<T>& value) {
        std::vector<DBusValue> items;
        items.reserve(value.size());
        for (const auto& item : value) items.push_back(DBusType<T>::toValue(item));
        return DBusValue::array(DBusType<T>::signature(), std::move(items));
    }
    static std::optional<std::vector<T>> fromValue(const DBusValue& value) {
        if (value.type() != 'a' || value.isDictionary()) return std::nullopt;
        std::vector<T> result;
        result.reserve(value.items().size());
        for (const auto& item : value.items()) {
            auto converted = DBusType<T>::fromValue(item);
            if (!converted) return std::nullopt;
            result.push_back(std::move(*converted));
        }
        return result;
    }
};

template <DBusTyped K, DBusTyped V>
struct DBusType<std::map<K, V>> {
    static std::string signature() { return "a{" + DBusType<K>::signature() + DBusType<V>::signature() + "}"; }
    static DBusValue toValue(const std::map<K, V>& value) {
        std::vector<std::pair<DBusValue, DBusValue>> entries;
        entries.reserve(value.size());
        for (const auto& [key, item] : value) {
            entries.emplace_back(DBusType<K>::toValue(key), DBusType<V>::toValue(item));
        }
        return DBusValue::dictionary(DBusType<K>::signature(), DBusType<V>::signature(), std::move(entries));
    }
    static std::optional<std::map<K, V>> fromValue(const DBusValue& value) {
        if (!value.isDictionary()) return std::nullopt;
        std::map<K, V> result;
        for (const auto& entry : value.items()) {
            auto key = DBusType<K>::fromValue(entry.items()[0]);
            auto item = DBusType<V>::fromValue(entry.items()[1]);
            if (!key || !item) return std::nullopt;
            result.insert_or_assign(std::move(*key), std::move(*item));
        }
        return result;
    }
};

template <DBusTyped... T>
struct DBusType<std::tuple<T...>> {
    static std::string signature() { return "(" + (DBusType<T>::signature() + ...) + ")"; }
    static DBusValue toValue(const std::tuple<T...>& value) {
        return std::apply([](const auto&... field) { return DBusValue::structure({DBusType<T>::toValue(field)...}); },
                          value);
    }
    static std::optional<std::tuple<T...>> fromValue(const DBusValue& value) {
        if (value.type() != 'r' || value.items().size() != sizeof...(T)) return std::nullopt;
        return readDBusArgs<T...>(value.items());
    }
};

inline DBusValue::DBusValue(const char* text) : DBusValue(DBusType<std::string>::toValue(text)) {}

// a{sv}: the properties of an interface, and the options most methods take.
using DBusProperties = std::map<std::string, DBusValue>;

namespace detail {
template <class... T, std::size_t... I>
std::optional<std::tuple<T...>> readDBusArgs(const std::vector<DBusValue>& args, std::index_sequence<I...>) {
    std::tuple<std::optional<T>...> read{DBusType<T>::fromValue(args[I])...};
    if (!(std::get<I>(read).has_value() && ...)) return std::nullopt;
    return std::tuple<T...>{std::move(*std::get<I>(read))...};
}
}  // namespace detail

template <class... T>
std::optional<std::tuple<T...>> readDBusArgs(const std::vector<DBusValue>& args) {
    if (args.size() < sizeof...(T)) return std::nullopt;
    return detail::readDBusArgs<T...>(args, std::index_sequence_for<T...>{});
}

}  // namespace orbilane
