#pragma once
// JSON text from outside the program (a peer's packet, a settings file someone edited) parsed
// with a bound on nesting: copying, writing and destroying a JSON value recurse once per
// level, so an unbounded depth could exhaust the stack long after the parse succeeded.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace orbilane {

// Deeper nesting than this is refused when parsing peer or file input.
inline constexpr std::size_t kMaxJsonNestingDepth = 512;

// Parses one complete JSON text (trailing whitespace allowed, nothing else). Nothing when the
// text is not valid JSON or nests arrays and objects deeper than `maxDepth`. Never throws a
// parse error.
std::optional<nlohmann::json> parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonNestingDepth);

// Whether `value` nests arrays and objects deeper than `maxDepth`, counted as parseJson counts
// them: a value this says yes to, once written out, parseJson refuses. Looks no deeper than
// maxDepth + 1.
bool nestsDeeperThan(const nlohmann::json& value, std::size_t maxDepth = kMaxJsonNestingDepth);

}  // namespace orbilane
