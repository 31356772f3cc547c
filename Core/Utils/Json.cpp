#include "Core/Utils/Json.h"

#include <cmath>
#include <string>

namespace orbilane {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

std::optional<std::string> dumpJson(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::type_error&) {
        // The writer's only refusal: a string that is not valid UTF-8.
        return std::nullopt;
    }
}

std::optional<std::int64_t> truncateToInt64(double value) {
    const double whole = std::trunc(value);
    // Written so that NaN fails both comparisons; -2^63 is in range, +2^63 is not.
    if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::optional<std::uint64_t> truncateModulo2To64(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    if (whole >= -kTwoTo63 && whole < kTwoTo63) {
        // Signed-to-unsigned conversion is defined as reduction modulo 2^64.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
    }
    // Beyond 2^63 a double is a multiple of 2^11, so fmod is exact and the sum below is a
    // representable multiple of 2^11 strictly between 0 and 2^64.
    double reduced = std::fmod(whole, kTwoTo64);
    if (reduced < 0) reduced += kTwoTo64;
    return static_cast<std::uint64_t>(reduced);
}

std::optional<std::int64_t> JsonNumber::integerPart() const {
    if (const auto* s = std::get_if<std::int64_t>(&value_)) return *s;
    if (const auto* u = std::get_if<std::uint64_t>(&value_)) {
        if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(*u);
    }
    return truncateToInt64(std::get<double>(value_));
}

std::optional<std::uint64_t> JsonNumber::wrappedToUInt64() const {
    if (const auto* s = std::get_if<std::int64_t>(&value_)) return static_cast<std::uint64_t>(*s);
    if (const auto* u = std::get_if<std::uint64_t>(&value_)) return *u;
    return truncateModulo2To64(std::get<double>(value_));
}

std::optional<std::uint16_t> JsonNumber::wrappedToUInt16() const {
    // 2^16 divides 2^64, so reducing modulo 2^64 first changes nothing.
    const auto wide = wrappedToUInt64();
    if (!wide) return std::nullopt;
    return static_cast<std::uint16_t>(*wide);
}

std::optional<JsonNumber> jsonNumber(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer: return JsonNumber(value.get_ref<const Json::number_integer_t&>());
        case Json::value_t::number_unsigned: return JsonNumber(value.get_ref<const Json::number_unsigned_t&>());
        case Json::value_t::number_float: return JsonNumber(value.get_ref<const Json::number_float_t&>());
        default: return std::nullopt;
    }
}

std::optional<JsonNumber> jsonNumberCountingBool(const Json& value) {
    if (value.is_boolean()) return JsonNumber(std::int64_t{value.get_ref<const Json::boolean_t&>() ? 1 : 0});
    return jsonNumber(value);
}

std::optional<bool> jsonFlag(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get_ref<const Json::boolean_t&>();
        case Json::value_t::number_integer: return value.get_ref<const Json::number_integer_t&>() != 0;
        case Json::value_t::number_unsigned: return value.get_ref<const Json::number_unsigned_t&>() != 0;
        case Json::value_t::number_float: return value.get_ref<const Json::number_float_t&>() != 0.0;
        default: return std::nullopt;
    }
}

bool holdsOnlyFiniteNumbers(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float: return std::isfinite(value.get_ref<const Json::number_float_t&>());
        case Json::value_t::object:
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!holdsOnlyFiniteNumbers(member)) return false;
            }
            return true;
        case Json::value_t::array:
            for (const auto& element : value.get_ref<const Json::array_t&>()) {
                if (!holdsOnlyFiniteNumbers(element)) return false;
            }
            return true;
        default: return true;
    }
}

}  // namespace orbilane
