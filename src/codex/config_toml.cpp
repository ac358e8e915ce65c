#include "codex/config_toml.hpp"

#include <toml++/toml.h>

#include "codex/atomic.hpp"
#include "util/text.hpp"

namespace velnor::codex::config_toml {
namespace {

constexpr std::string_view kManagedPrefix = "http://127.0.0.1:";
constexpr std::string_view kManagedSuffix = "/v1";

// The reader's position and the kind of fault, never the quoted piece of the file it saw:
// config.toml can hold tokens.
std::string parse_error_text(const toml::parse_error& e) {
    std::string description(e.description());
    std::size_t cut = description.find('\'');
    if (std::size_t saw = description.find(" saw "); saw < cut) cut = saw;
    description.resize(std::min(cut, description.size()));
    while (!description.empty() && (description.back() == ' ' || description.back() == ',' || description.back() == ':'))
        description.pop_back();
    return "TOML parse error at line " + std::to_string(e.source().begin.line) + ", column " +
           std::to_string(e.source().begin.column) + ": " + description;
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(parse_error_text(e));
    }
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = atomic::read_bytes_if_exists(path);
    if (!bytes || !*bytes) return std::nullopt;
    return util::text::lossy_utf8(**bytes);
}

std::expected<std::string, error::Error> not_built(const std::filesystem::path& path) {
    return std::unexpected(error::Error::toml(path, "TOML parse error at line 1: the editor is not built yet"));
}

}  // namespace

bool is_managed_base_url(std::string_view text) {
    if (text.size() < kManagedPrefix.size() + 1 + kManagedSuffix.size()) return false;
    if (!text.starts_with(kManagedPrefix) || !text.ends_with(kManagedSuffix)) return false;
    std::string_view digits = text.substr(kManagedPrefix.size(), text.size() - kManagedPrefix.size() - kManagedSuffix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

std::expected<Document, error::Error> parse(std::string_view text, const std::filesystem::path& path) {
    auto table = parse_toml(text);
    if (!table) return std::unexpected(error::Error::toml(path, table.error()));
    return std::unexpected(error::Error::toml(path, "TOML parse error at line 1: the editor is not built yet"));
}

std::string render(const Document&) { return {}; }

std::expected<std::string, error::Error> apply_on(std::string_view, std::string_view, const std::filesystem::path& path) {
    return not_built(path);
}

std::expected<std::string, error::Error> strip_managed(std::string_view, const std::filesystem::path& path) {
    return not_built(path);
}

std::expected<std::string, error::Error> restore_key_fields(std::string_view, std::optional<std::string_view>,
                                                            const std::filesystem::path& path) {
    return not_built(path);
}

std::expected<std::string, error::Error> set_top_level_model(std::string_view, std::optional<std::string_view>,
                                                             const std::filesystem::path& path) {
    return not_built(path);
}

std::expected<std::optional<std::string>, error::Error> top_level_model(std::string_view text,
                                                                         const std::filesystem::path& path) {
    auto table = parse_toml(text);
    if (!table) return std::unexpected(error::Error::toml(path, table.error()));
    return (*table)["model"].value_exact<std::string>();
}

std::optional<std::string> top_level_model_provider(std::string_view text) {
    auto table = parse_toml(text);
    if (!table) return std::nullopt;
    return (*table)["model_provider"].value_exact<std::string>();
}

void strip_legacy(Document&) {}

std::string strip_block(std::string_view text) {
    std::size_t begin = text.find(LEGACY_BEGIN_MARKER);
    if (begin == std::string_view::npos) return std::string(text);
    std::size_t line_start = text.rfind('\n', begin);
    std::size_t cut_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t end = text.find(LEGACY_END_MARKER, begin);
    if (end == std::string_view::npos) return std::string(text);
    std::size_t newline = text.find('\n', end);
    std::size_t cut_end = newline == std::string_view::npos ? text.size() : newline + 1;
    return std::string(text.substr(0, cut_start)) + std::string(text.substr(cut_end));
}

bool is_legacy_format(const std::filesystem::path& path) {
    auto text = read_text(path);
    return text && text->find(LEGACY_BEGIN_MARKER) != std::string::npos;
}

std::optional<std::string> managed_base_url(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    auto table = parse_toml(*text);
    if (!table) return std::nullopt;
    if (auto url = (*table)["openai_base_url"].value_exact<std::string>(); url && is_managed_base_url(*url)) return url;
    return (*table)["model_providers"]["gateway"]["base_url"].value_exact<std::string>();
}

bool has_takeover(const std::filesystem::path& path) {
    if (is_legacy_format(path)) return true;
    auto url = managed_base_url(path);
    return url && is_managed_base_url(*url);
}

}  // namespace velnor::codex::config_toml
