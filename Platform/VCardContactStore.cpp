#include "Platform/VCardContactStore.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/Utf8.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace orbilane {

namespace ContactLabel {

std::string localized(std::string_view label) {
    if (label == homeFax) return "home fax";
    if (label == workFax) return "work fax";
    if (label == otherFax) return "other fax";
    return std::string(label);
}

bool takesNoSms(std::string_view label) {
    return label == homeFax || label == workFax || label == otherFax || label == pager;
}

}  // namespace ContactLabel

namespace {

const Logger& log() { return Logger::filesystem(); }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Logical lines: CRLF or LF ends a line; a line that starts with a space or tab continues the
// one before it, without that first character.
std::vector<std::string> unfoldedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
            lines.back().append(line.substr(1));
        } else if (!line.empty()) {
            lines.emplace_back(line);
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

// A property value's text escapes: \n, \, and \; and \\.
std::string unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            out += (next == 'n' || next == 'N') ? '\n' : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

// Splits at separators that are not escaped.
std::vector<std::string> splitUnescaped(std::string_view value, char separator) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            parts.back() += value[i];
            parts.back() += value[++i];
        } else if (value[i] == separator) {
            parts.emplace_back();
        } else {
            parts.back() += value[i];
        }
    }
    return parts;
}

struct Property {
    std::string name;              // upper case, without a group
    std::set<std::string> types;   // lower case
    std::string value;             // raw
};

std::optional<Property> property(const std::string& line) {
    // The colon that ends the name and parameters lies outside quoted parameter values.
    bool quoted = false;
    std::size_t colon = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string::npos) return std::nullopt;
    Property result;
    result.value = line.substr(colon + 1);
    std::vector<std::string> parts = splitUnescaped(std::string_view(line).substr(0, colon), ';');
    std::string name = parts.front();
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    for (auto& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    result.name = name;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string parameter = parts[i];
        std::string values = parameter;
        if (auto equals = parameter.find('='); equals != std::string::npos) {
            if (lowered(parameter.substr(0, equals)) != "type") continue;
            values = parameter.substr(equals + 1);
        }
        values.erase(std::remove(values.begin(), values.end(), '"'), values.end());
        for (const auto& type : splitUnescaped(values, ',')) result.types.insert(lowered(type));
    }
    return result;
}

std::string labelFor(const std::set<std::string>& types) {
    const bool fax = types.count("fax") > 0;
    if (fax && types.count("home")) return ContactLabel::homeFax;
    if (fax && types.count("work")) return ContactLabel::workFax;
    if (fax) return ContactLabel::otherFax;
    if (types.count("pager")) return ContactLabel::pager;
    if (types.count("cell")) return ContactLabel::mobile;
    if (types.count("home")) return ContactLabel::home;
    if (types.count("work")) return ContactLabel::work;
    if (types.count("main")) return ContactLabel::main;
    return {};
}

// N: family;given;additional;prefixes;suffixes, written prefixes given additional family suffixes.
std::string nameFromN(std::string_view value) {
    auto parts = splitUnescaped(value, ';');
    parts.resize(5);
    std::string name;
    for (std::size_t index : {3, 1, 2, 0, 4}) {
        std::string part = unescaped(parts[index]);
        std::replace(part.begin(), part.end(), ',', ' ');
        if (part.find_first_not_of(' ') == std::string::npos) continue;
        if (!name.empty()) name += ' ';
        name += part;
    }
    return name;
}

std::string trimmedAscii(std::string text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::filesystem::path VCardContactStore::defaultDirectory() { return Paths::dataDirectory() / "contacts"; }

VCardContactStore::VCardContactStore(std::filesystem::path directory, Limits limits)
    : directory_(std::move(directory)), limits_(limits) {}

VCardContactStore::Parsed VCardContactStore::parse(std::string_view text, std::string_view source,
                                                   const Limits& limits) {
    Parsed parsed;
    if (!isUtf8(text)) {
        parsed.skipped.push_back("not UTF-8");
        return parsed;
    }
    std::optional<Contact> card;
    std::string formattedName;
    std::string structuredName;
    std::size_t index = 0;
    for (const auto& line : unfoldedLines(text)) {
        auto item = property(line);
        if (!item) {
            if (card) {
                parsed.skipped.push_back("card " + std::to_string(index) + ": a line without a colon");
                card.reset();
            }
            continue;
        }
        if (item->name == "BEGIN" && lowered(trimmedAscii(item->value)) == "vcard") {
            if (card) parsed.skipped.push_back("card " + std::to_string(index) + ": no END before the next BEGIN");
            card.emplace();
            card->identifier = std::string(source) + "#" + std::to_string(++index);
            formattedName.clear();
            structuredName.clear();
            continue;
        }
        if (!card) continue;
        if (item->name == "END") {
            card->fullName = trimmedAscii(!formattedName.empty() ? formattedName : structuredName);
            parsed.contacts.push_back(std::move(*card));
            card.reset();
        } else if (item->name == "FN") {
            formattedName = unescaped(item->value);
        } else if (item->name == "N") {
            structuredName = nameFromN(item->value);
        } else if (item->name == "UID") {
            if (!item->value.empty()) card->identifier = item->value;
        } else if (item->name == "TEL") {
            std::string number = trimmedAscii(unescaped(item->value));
            if (lowered(number.substr(0, 4)) == "tel:") number = number.substr(4);
            if (number.empty()) continue;
            if (card->phones.size() >= limits.maxPhonesPerContact) continue;
            card->phones.push_back({labelFor(item->types), number});
        }
    }
    if (card) parsed.skipped.push_back("card " + std::to_string(index) + ": no END");
    return parsed;
}

Result<void, ContactStoreError> VCardContactStore::enumerateContacts(
    const std::function<bool(const Contact&)>& visit) const {
    std::error_code error;
    if (!std::filesystem::exists(directory_, error)) return {};
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        if (files.size() >= limits_.maxFiles) {
            log().error("Contacts: more than {} files in {}; the rest are not read", limits_.maxFiles,
                        directory_.string());
            break;
        }
        const auto& path = it->path();
        if (lowered(path.extension().string()) != ".vcf") continue;
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        files.push_back(path);
    }
    if (error) return unexpected(ContactStoreError{"cannot read " + directory_.string() + ": " + error.message()});
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(path, sizeError);
        if (sizeError || size > limits_.maxFileBytes) {
            log().error("Contacts: {} skipped: larger than {} bytes", path.filename().string(), limits_.maxFileBytes);
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in && !in.eof()) {
            log().error("Contacts: {} skipped: cannot be read", path.filename().string());
            continue;
        }
        const std::string content = text.str();
        if (content.size() > limits_.maxFileBytes) continue;
        auto parsed = parse(content, path.filename().string(), limits_);
        for (const auto& why : parsed.skipped) {
            log().error("Contacts: {} skipped: {}", path.filename().string(), why);
        }
        for (const auto& contact : parsed.contacts) {
            if (!visit(contact)) return {};
        }
    }
    return {};
}

}  // namespace orbilane
