#include "Platform/BoundedJson.h"

#include <string>

namespace orbilane {

namespace {

using Json = nlohmann::json;

// The library's own DOM builder with a bound on nesting depth. It is the same builder
// Json::parse uses, so parsing costs the same; only the depth counter is added.
class DepthLimitedDomBuilder {
public:
    DepthLimitedDomBuilder(Json& result, std::size_t maxDepth) : dom_(result, false), maxDepth_(maxDepth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool key(Json::string_t& value) { return dom_.key(value); }

    bool start_object(std::size_t length) { return enter() && dom_.start_object(length); }
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t length) { return enter() && dom_.start_array(length); }
    bool end_array() { --depth_; return dom_.end_array(); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        failed_ = true;
        return dom_.parse_error(position, token, error);
    }

    bool failed() const { return failed_ || dom_.is_errored(); }

private:
    bool enter() {
        if (++depth_ > maxDepth_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text, std::size_t maxDepth) {
    Json result;
    DepthLimitedDomBuilder builder(result, maxDepth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || builder.failed()) return std::nullopt;
    return result;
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
