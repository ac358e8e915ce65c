#pragma once
// Test support: a TOML text as toml++ reads it, to compare with what the config.toml editor sees.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/config_toml.hpp"

namespace velnor::testing {

inline toml::table toml_value(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << "not TOML: " << e.description() << " at line " << e.source().begin.line << "\n" << text;
        return {};
    }
}

using KeyLines = std::multiset<std::pair<std::vector<std::string>, std::size_t>>;

// Every key/value pair toml++ reads, by full path and line; what sits inside an inline table or
// an array belongs to its pair.
inline void toml_pairs(const toml::table& table, const std::vector<std::string>& prefix, KeyLines& out) {
    for (const auto& [key, node] : table) {
        std::vector<std::string> path = prefix;
        path.emplace_back(key.str());
        if (const auto* sub = node.as_table(); sub && !sub->is_inline()) {
            toml_pairs(*sub, path, out);
        } else if (const auto* array = node.as_array();
                   array && array->is_array_of_tables() && !array->empty() && !array->front().as_table()->is_inline()) {
            for (const auto& element : *array) toml_pairs(*element.as_table(), path, out);
        } else {
            out.insert({path, node.source().begin.line});
        }
    }
}

inline KeyLines toml_pairs(std::string_view text) {
    KeyLines out;
    toml_pairs(toml_value(text), {}, out);
    return out;
}

// The same as the editor's scanner sees them.
inline KeyLines scanned_pairs(const codex::config_toml::Document& doc) {
    KeyLines out;
    std::vector<std::string> table;
    for (const auto& item : doc.items) {
        if (item.kind != codex::config_toml::Item::Kind::KeyValue) {
            table = item.key_path;
            continue;
        }
        std::vector<std::string> path = table;
        path.insert(path.end(), item.key_path.begin(), item.key_path.end());
        out.insert({path, item.line});
    }
    return out;
}

}  // namespace velnor::testing
