#include "lib/assets.hpp"

namespace velnor::lib::assets {

std::optional<Asset> resolve(std::string_view) {
    return std::nullopt;
}
bool is_placeholder() {
    return true;
}

}  // namespace velnor::lib::assets
