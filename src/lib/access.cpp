#include "lib/access.hpp"

namespace velnor::lib::access {

bool is_local(std::string_view, std::string_view) {
    return false;
}
std::expected<void, std::string> check_builtin(std::string_view name) {
    return std::unexpected("Command " + std::string(name) + " not allowed by ACL");
}
std::expected<void, std::string> check_open_url(std::string_view url) {
    return std::unexpected("Not allowed to open url " + std::string(url));
}
std::expected<Size, std::string> parse_set_size(const util::json::ordered_json&) {
    return std::unexpected(std::string("not built yet"));
}

}  // namespace velnor::lib::access
