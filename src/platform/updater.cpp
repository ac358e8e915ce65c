#include "platform/updater.hpp"

namespace velnor::platform::updater {

Settings product_settings() {
    return {};
}
std::expected<std::optional<Offer>, std::string> check(const Settings&) {
    return std::unexpected(std::string("not built yet"));
}
std::expected<void, std::string> download_and_install(const Settings&, const Offer&) {
    return std::unexpected(std::string("not built yet"));
}

}  // namespace velnor::platform::updater
