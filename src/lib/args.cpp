/*
 * Turns the JSON arguments of a command into typed values, or into one refusal text naming the
 * key, the command and the reason. ArgReader::get first requires the key, then hands the value to
 * a converter that reports only the detail, and wraps that detail through refusal. Enumerations
 * take one more step: a name is matched to its index in EnumTexts and the index becomes the
 * enumerator, while to_text goes the other way.
 */
#include "lib/args.h"

#include <charconv>
#include <cstdio>

namespace app {

// The enumerator's value is the index into `names`, here and in to_enum, so the enumeration and
// its table must keep the same order, from 0 without gaps; reordering one alone would silently
// change meanings.
std::string_view to_text(AiProvider v) { return args::EnumTexts<AiProvider>::names[static_cast<size_t>(v)]; }
std::string_view to_text(KeyProvider v) { return args::EnumTexts<KeyProvider>::names[static_cast<size_t>(v)]; }
std::string_view to_text(Engine v) { return args::EnumTexts<Engine>::names[static_cast<size_t>(v)]; }

namespace args {

namespace {

// A text the way it is quoted in the detail: between double quotes, with
// quotes, backslashes and control characters escaped.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Shortest text that reads back as the same double, without exponent, and
// always with a decimal point (1 -> "1.0").
std::string float_text(double v) {
    // Fixed notation writes large magnitudes out in full, over 300 digits for the largest doubles,
    // so the buffer has to be this long.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, res.ec == std::errc() ? res.ptr : buf);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    std::string detail = "invalid type: " + describe_value(value) + ", expected ";
    detail.append(expected);
    return detail;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // The JSON parser stores non-negative integers as unsigned and negative ones as signed;
        // reading each through its own type keeps values above the int64_t range exact.
        case T::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        case T::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        case T::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case T::string: return "string " + quote(value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: return "null";
    }
    return "null";
}

Result<bool> convert_bool(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return err(invalid_type(value, "a boolean"));
}

Result<std::string> convert_string(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return err(invalid_type(value, "a string"));
}

// Accepts a variant as its bare name or as an object of one member whose key is the name and whose
// value is null. For the names "a" and "b", both "b" and {"b": null} give index 1, while {"b": 2}
// is refused with: invalid type: integer `2`, expected unit.
Result<size_t> convert_variant(const nlohmann::json& value, std::span<const std::string_view> names,
                               std::string_view expected) {
    const std::string* name = nullptr;
    const nlohmann::json* unit = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // The member count is checked before the name, the name before the value.
        if (value.size() != 1) return err("invalid value: map, expected map with a single key");
        name = &value.begin().key();
        unit = &value.begin().value();
    } else {
        return err(invalid_type(value, "string or map"));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (*name != names[i]) continue;
        if (unit && !unit->is_null()) return err(invalid_type(*unit, "unit"));
        return i;
    }
    std::string detail = "unknown variant `" + *name + "`, expected ";
    detail.append(expected);
    return err(std::move(detail));
}

}  // namespace args

namespace {

// The cast is unchecked and relies on convert_variant giving only indexes within the names table.
template <class E>
Result<E> to_enum(Result<size_t> index) {
    if (!index) return err(index.error());
    return static_cast<E>(*index);
}

}  // namespace

std::string ArgReader::refusal(std::string_view key, std::string_view detail) const {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command_).append("`: ").append(detail);
    return text;
}

// Arguments that are not an object hold no keys, so a command called with null gets the missing
// key refusal, not a type error. The result points into `arguments_` and copies nothing.
const nlohmann::json* ArgReader::member(std::string_view key) const {
    if (!arguments_.is_object()) return nullptr;
    auto it = arguments_.find(key);
    if (it == arguments_.end()) return nullptr;
    return &*it;
}

Result<const nlohmann::json*> ArgReader::require(std::string_view key) const {
    const nlohmann::json* value = member(key);
    if (!value) {
        std::string detail = "command " + command_ + " missing required key ";
        detail.append(key);
        return err(refusal(key, detail));
    }
    return value;
}

template <>
Result<bool> ArgReader::get<bool>(std::string_view key) const {
    auto value = require(key);
    if (!value) return err(value.error());
    auto converted = args::convert_bool(**value);
    // A key present with the value null passes require and is refused here, with the detail:
    // invalid type: null, expected a boolean.
    if (!converted) return err(refusal(key, converted.error()));
    return converted;
}

template <>
Result<std::string> ArgReader::get<std::string>(std::string_view key) const {
    auto value = require(key);
    if (!value) return err(value.error());
    auto converted = args::convert_string(**value);
    if (!converted) return err(refusal(key, converted.error()));
    return converted;
}

namespace {

// A missing key's error is already a full refusal and passes through as it is; only the
// converter's bare detail is wrapped, or the prefix would appear twice.
template <class E>
Result<E> read_enum(const ArgReader& reader, const Result<const nlohmann::json*>& value, std::string_view key) {
    if (!value) return err(value.error());
    using Texts = args::EnumTexts<E>;
    auto index = args::convert_variant(**value, Texts::names, Texts::expected);
    if (!index) return err(reader.refusal(key, index.error()));
    return to_enum<E>(std::move(index));
}

}  // namespace

template <>
Result<AiProvider> ArgReader::get<AiProvider>(std::string_view key) const {
    return read_enum<AiProvider>(*this, require(key), key);
}
template <>
Result<KeyProvider> ArgReader::get<KeyProvider>(std::string_view key) const {
    return read_enum<KeyProvider>(*this, require(key), key);
}
template <>
Result<Engine> ArgReader::get<Engine>(std::string_view key) const {
    return read_enum<Engine>(*this, require(key), key);
}

}  // namespace app
