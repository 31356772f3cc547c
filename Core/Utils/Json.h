#pragma once
// JSON as the protocol uses it: nlohmann-json, parsed without exceptions and with bounded
// nesting (parseJson, in Platform/BoundedJson.h, as the settings store reads JSON too), with
// number readers that never hit undefined behaviour on hostile input.

#include "Platform/BoundedJson.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orbilane {

using Json = nlohmann::json;

// The value as compact JSON text. Nothing when a string in it is not valid UTF-8, which the
// writer refuses; never throws.
std::optional<std::string> dumpJson(const Json& value);

// A JSON number as it was stored: signed, unsigned or floating. Keeping the stored kind means
// integers beyond 2^53 are read exactly.
class JsonNumber {
public:
    explicit JsonNumber(std::int64_t value) : value_(value) {}
    explicit JsonNumber(std::uint64_t value) : value_(value) {}
    explicit JsonNumber(double value) : value_(value) {}

    // The integer part (fraction dropped). Nothing when it lies outside the int64 range or the
    // number is not finite.
    std::optional<std::int64_t> integerPart() const;
    // The integer part reduced modulo 2^64 (so -1 gives UINT64_MAX). Nothing when not finite.
    std::optional<std::uint64_t> wrappedToUInt64() const;
    // The integer part reduced modulo 2^16 (so 70000 gives 4464). Nothing when not finite.
    std::optional<std::uint16_t> wrappedToUInt16() const;

private:
    std::variant<std::int64_t, std::uint64_t, double> value_;
};

// The value as a number when it is a JSON number; booleans and everything else give nothing.
std::optional<JsonNumber> jsonNumber(const Json& value);

// As jsonNumber, but a boolean counts as the number 1 or 0. Peers written in languages whose
// JSON numbers and booleans share one type send either, so the packet id, the identity numbers
// and the pair flag read booleans this way.
std::optional<JsonNumber> jsonNumberCountingBool(const Json& value);

// A flag as peers send it: a JSON Boolean, or any number, true when it is not zero. Nothing for
// any other value (the string "true" included).
std::optional<bool> jsonFlag(const Json& value);

// Truncates towards zero. Nothing for NaN, infinities and values outside the int64 range.
std::optional<std::int64_t> truncateToInt64(double value);

// Truncates towards zero and reduces modulo 2^64. Nothing for NaN and infinities.
std::optional<std::uint64_t> truncateModulo2To64(double value);

// True when every number in the value, at any depth, is finite. nlohmann would write NaN and
// infinities as null; we refuse to write them instead.
bool holdsOnlyFiniteNumbers(const Json& value);

}  // namespace orbilane
