#pragma once
// Reading a command's page arguments from the JSON object the page sent, with
// the shell's refusal texts:
//   invalid args `{key}` for command `{command}`: {detail}
//
//   ArgReader args("save_api_key", invocation_args);
//   auto provider = args.get<KeyProvider>("provider");
//   if (!provider) return err(provider.error());
//
// Supported types: bool, std::string and the enumerations below (accepted as
// "text" or as {"text": null}).
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app {

enum class AiProvider { Anthropic, Gemini };
enum class KeyProvider { Deepgram, Anthropic, Google };
enum class Engine { Deepgram, Whisper };

// The enumerations' texts: "anthropic"/"gemini", "deepgram"/"anthropic"/"google",
// "deepgram"/"whisper".
std::string_view to_text(AiProvider v);
std::string_view to_text(KeyProvider v);
std::string_view to_text(Engine v);

namespace args {

// How the JSON layer describes a value it did not expect: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_value(const nlohmann::json& value);

// One enumeration's texts and the list its "unknown variant" detail names.
template <class E>
struct EnumTexts;

template <>
struct EnumTexts<AiProvider> {
    static constexpr std::array<std::string_view, 2> names{"anthropic", "gemini"};
    static constexpr std::string_view expected = "`anthropic` or `gemini`";
};
template <>
struct EnumTexts<KeyProvider> {
    static constexpr std::array<std::string_view, 3> names{"deepgram", "anthropic", "google"};
    static constexpr std::string_view expected = "one of `deepgram`, `anthropic`, `google`";
};
template <>
struct EnumTexts<Engine> {
    static constexpr std::array<std::string_view, 2> names{"deepgram", "whisper"};
    static constexpr std::string_view expected = "`deepgram` or `whisper`";
};

// Conversions of one member value; the error is the detail text alone.
Result<bool> convert_bool(const nlohmann::json& value);
Result<std::string> convert_string(const nlohmann::json& value);
// The index of the matching name, for an enumeration given as "name" or {"name": null}.
Result<size_t> convert_variant(const nlohmann::json& value, std::span<const std::string_view> names,
                               std::string_view expected);

}  // namespace args

class ArgReader {
public:
    // `arguments` must outlive the reader. A value that is not an object has no members.
    ArgReader(std::string_view command, const nlohmann::json& arguments)
        : command_(command), arguments_(arguments) {}

    std::string_view command() const { return command_; }
    const nlohmann::json& arguments() const { return arguments_; }

    template <class T>
    Result<T> get(std::string_view key) const;

    // The full refusal text for `key` with `detail`.
    std::string refusal(std::string_view key, std::string_view detail) const;

private:
    // The member under `key`, or null when there is none.
    const nlohmann::json* member(std::string_view key) const;
    Result<const nlohmann::json*> require(std::string_view key) const;

    std::string command_;
    const nlohmann::json& arguments_;
};

template <>
Result<bool> ArgReader::get<bool>(std::string_view key) const;
template <>
Result<std::string> ArgReader::get<std::string>(std::string_view key) const;
template <>
Result<AiProvider> ArgReader::get<AiProvider>(std::string_view key) const;
template <>
Result<KeyProvider> ArgReader::get<KeyProvider>(std::string_view key) const;
template <>
Result<Engine> ArgReader::get<Engine>(std::string_view key) const;

}  // namespace app
