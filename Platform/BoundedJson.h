#pragma once
// JSON text from outside the program (a peer's packet, a settings file someone edited) parsed
// with a bound on nesting: copying, writing and destroying a JSON value recurse once per
// level, so an unbounded depth could exhaust the stack long after the parse succeeded.
// Text from a peer is also held to a bound on what its tree costs: a line of tiny values
// ("[{},{},...]") would otherwise swell to some 30 times its length in memory.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace orbilane {

// Deeper nesting than this is refused when parsing peer or file input.
inline constexpr std::size_t kMaxJsonNestingDepth = 512;

// A peer's text may cost this many bytes of tree per byte of text, plus the allowance, so that
// short texts are never refused for their density. Objects of short members, the densest
// packets peers really send, come to about 11 bytes per byte; a text of nothing but empty
// containers to about 32.
inline constexpr std::size_t kMaxJsonTreeBytesPerTextByte = 16;
inline constexpr std::size_t kJsonTreeAllowance = 64 * 1024;
// Whatever its length, a text and its tree together cost at most this: a line of 16 MiB of
// small values would otherwise hold 256 MiB. Long texts peers really send are mostly one long
// string (a clipboard, a picture in base64), whose tree costs about its length; the densest
// (a batch of text messages, objects of short members) pass up to some 3 MiB.
inline constexpr std::size_t kMaxPeerJsonTextAndTreeBytes = 48 * 1024 * 1024;

// What parsing a peer's text of `textBytes` may cost.
std::size_t peerJsonTreeBudget(std::size_t textBytes);

// Parses one complete JSON text (trailing whitespace allowed, nothing else). Nothing when the
// text is not valid JSON or nests arrays and objects deeper than `maxDepth`. Never throws a
// parse error.
std::optional<nlohmann::json> parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonNestingDepth);

// As parseJson, for text a peer sent: a first pass that builds nothing estimates the tree, and
// a text whose tree would pass peerJsonTreeBudget is refused before anything is built.
std::optional<nlohmann::json> parsePeerJson(std::string_view text, std::size_t maxDepth = kMaxJsonNestingDepth);

// The bytes the tree of `text` would take, estimated from the sizes of the library's nodes
// and strings without building it. Nothing when the text is not valid JSON, nests deeper than
// `maxDepth`, or the estimate passes `stopAbove` (the pass stops there).
std::optional<std::size_t> estimateJsonTreeBytes(std::string_view text, std::size_t maxDepth = kMaxJsonNestingDepth,
                                                 std::size_t stopAbove = static_cast<std::size_t>(-1));

// A bound, never below estimateJsonTreeBytes, found in one quick scan that neither checks the
// text nor builds anything: the strings, containers and commas priced at their dearest.
std::size_t jsonTreeBytesUpperBound(std::string_view text);

// Whether `value` nests arrays and objects deeper than `maxDepth`, counted as parseJson counts
// them: a value this says yes to, once written out, parseJson refuses. Looks no deeper than
// maxDepth + 1.
bool nestsDeeperThan(const nlohmann::json& value, std::size_t maxDepth = kMaxJsonNestingDepth);

}  // namespace orbilane
