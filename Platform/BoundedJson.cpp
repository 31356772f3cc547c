#include "Platform/BoundedJson.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace orbilane {

namespace {

using Json = nlohmann::json;

// Builds the tree as the library's DOM builder does, with a bound on nesting depth, but moves
// long strings out of the lexer instead of copying them: a text of one long string (a
// clipboard, a picture in base64) then holds it once, not twice. Short ones are copied, so the
// lexer keeps the room it grew for them.
class BoundedDomBuilder {
public:
    BoundedDomBuilder(Json& root, std::size_t maxDepth) : root_(root), maxDepth_(maxDepth) {
        stack_.reserve(std::min<std::size_t>(maxDepth, 64));
    }

    bool null() { return place(nullptr) != nullptr; }
    bool boolean(bool value) { return place(value) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(value) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value) != nullptr; }
    bool string(Json::string_t& value) {
        if (value.size() >= kMovedStringBytes) return place(std::move(value)) != nullptr;
        return place(value) != nullptr;
    }
    bool binary(Json::binary_t& value) { return place(std::move(value)) != nullptr; }
    bool key(Json::string_t& value) {
        auto& members = stack_.back()->get_ref<Json::object_t&>();
        member_ = value.size() >= kMovedStringBytes ? &members[std::move(value)] : &members[value];
        return true;
    }

    bool start_object(std::size_t) { return enter(Json::value_t::object); }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(Json::value_t::array); }
    bool end_array() { return leave(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        failed_ = true;
        return false;
    }

    bool failed() const { return failed_; }

private:
    static constexpr std::size_t kMovedStringBytes = 4096;

    // Puts the value where the text has it: the root, the next element of the open array, or
    // the member whose key came last.
    template <class Value>
    Json* place(Value&& value) {
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json* parent = stack_.back();
        if (parent->is_array()) {
            auto& elements = parent->get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    bool enter(Json::value_t type) {
        if (stack_.size() >= maxDepth_) {
            failed_ = true;
            return false;
        }
        stack_.push_back(place(type));
        return true;
    }

    bool leave() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::size_t maxDepth_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    bool failed_ = false;
};

// What the library's DOM builder allocates: each allocation is taken to cost 16 bytes more
// (the allocator's header and rounding).
constexpr std::size_t kAllocation = 16;
// A map node: the tree links (colour, parent, two children), the key and the value.
constexpr std::size_t kMemberBytes = kAllocation + 4 * sizeof(void*) + sizeof(std::pair<const Json::string_t, Json>);
// An array element, twice its size for the room a growing vector keeps.
constexpr std::size_t kElementBytes = 2 * sizeof(Json);

// Heap bytes of a string's characters; short ones live inside the string.
std::size_t heapBytes(std::size_t length) {
    if (length < 16) return 0;
    return kAllocation + (length + 1 + 15) / 16 * 16;
}

// Counts what the library's DOM builder would allocate for each value, building nothing.
class TreeCostCounter {
public:
    TreeCostCounter(std::size_t maxDepth, std::size_t stopAbove) : maxDepth_(maxDepth), stopAbove_(stopAbove) {
        inObject_.reserve(std::min<std::size_t>(maxDepth, 64) + 1);
    }

    bool null() { return add(0); }
    bool boolean(bool) { return add(0); }
    bool number_integer(Json::number_integer_t) { return add(0); }
    bool number_unsigned(Json::number_unsigned_t) { return add(0); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return add(0); }
    bool string(Json::string_t& value) { return add(kAllocation + sizeof(Json::string_t) + heapBytes(value.size())); }
    bool binary(Json::binary_t&) { return add(0); }
    bool key(Json::string_t& value) {
        keyBytes_ = heapBytes(value.size());
        return true;
    }

    bool start_object(std::size_t) { return add(kAllocation + sizeof(Json::object_t)) && enter(true); }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return add(kAllocation + sizeof(Json::array_t)) && enter(false); }
    bool end_array() { return leave(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        failed_ = true;
        return false;
    }

    bool failed() const { return failed_; }
    std::size_t bytes() const { return bytes_; }

private:
    // A value with `own` bytes beyond its place in its container.
    bool add(std::size_t own) {
        std::size_t place = 0;
        if (!inObject_.empty()) place = inObject_.back() ? kMemberBytes + keyBytes_ : kElementBytes;
        bytes_ += place + own;
        if (bytes_ > stopAbove_) failed_ = true;
        return !failed_;
    }

    bool enter(bool object) {
        if (inObject_.size() >= maxDepth_) {
            failed_ = true;
            return false;
        }
        inObject_.push_back(object);
        return true;
    }

    bool leave() {
        inObject_.pop_back();
        return true;
    }

    std::size_t maxDepth_;
    std::size_t stopAbove_;
    std::vector<bool> inObject_;
    std::size_t keyBytes_ = 0;
    std::size_t bytes_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text, std::size_t maxDepth) {
    Json result;
    BoundedDomBuilder builder(result, maxDepth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || builder.failed()) return std::nullopt;
    return result;
}

std::optional<std::size_t> estimateJsonTreeBytes(std::string_view text, std::size_t maxDepth, std::size_t stopAbove) {
    TreeCostCounter counter(maxDepth, stopAbove);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || counter.failed()) return std::nullopt;
    return counter.bytes();
}

std::size_t jsonTreeBytesUpperBound(std::string_view text) {
    // Every string is a key (a map node and the key's characters) or a value (its place in a
    // container, itself and its characters); every container is itself and its place; an
    // array's elements each follow its "[" or a ",". A string's raw length is never shorter
    // than what it decodes to.
    constexpr std::size_t kStringBytes = std::max(kMemberBytes, kElementBytes + kAllocation + sizeof(Json::string_t));
    constexpr std::size_t kContainerBytes =
        kElementBytes + kAllocation + std::max(sizeof(Json::object_t), sizeof(Json::array_t));
    std::size_t bytes = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p++) {
        case '"': {
            const char* const start = p;
            const char* close = end;
            while (p < end) {
                const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                if (!quote) break;
                const char* escapes = quote;
                while (escapes > start && escapes[-1] == '\\') --escapes;
                p = quote + 1;
                if ((quote - escapes) % 2 == 0) {
                    close = quote;
                    break;
                }
            }
            if (close == end) p = end;
            bytes += kStringBytes + heapBytes(static_cast<std::size_t>(close - start));
            break;
        }
        case '{':
            bytes += kContainerBytes;
            break;
        case '[':
            bytes += kContainerBytes + kElementBytes;
            break;
        case ',':
            bytes += kElementBytes;
            break;
        default:
            break;
        }
    }
    return bytes;
}

std::size_t peerJsonTreeBudget(std::size_t textBytes) {
    if (textBytes >= kMaxPeerJsonTextAndTreeBytes) return 0;
    const std::size_t perByte = textBytes >= kMaxPeerJsonTextAndTreeBytes / kMaxJsonTreeBytesPerTextByte
                                    ? kMaxPeerJsonTextAndTreeBytes
                                    : kJsonTreeAllowance + kMaxJsonTreeBytesPerTextByte * textBytes;
    return std::min(perByte, kMaxPeerJsonTextAndTreeBytes - textBytes);
}

std::optional<Json> parsePeerJson(std::string_view text, std::size_t maxDepth) {
    // Nearly every real text is far inside its budget, which one scan of its bytes shows; only
    // the others get the exact (and slower) pass.
    const auto budget = peerJsonTreeBudget(text.size());
    if (jsonTreeBytesUpperBound(text) > budget && !estimateJsonTreeBytes(text, maxDepth, budget)) return std::nullopt;
    return parseJson(text, maxDepth);
}

bool nestsDeeperThan(const Json& value, std::size_t maxDepth) {
    if (!value.is_structured()) return false;
    if (maxDepth == 0) return true;
    for (const auto& element : value) {
        if (nestsDeeperThan(element, maxDepth - 1)) return true;
    }
    return false;
}

}  // namespace orbilane
