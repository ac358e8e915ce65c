#pragma once
// Stands in for a machine whose account record names no home directory.
#include "util/os.hpp"

namespace velnor::testing {

class NoAccountHome {
public:
    NoAccountHome() {
        util::os::set_account_home_lookup([]() -> std::optional<std::filesystem::path> { return std::nullopt; });
    }
    ~NoAccountHome() { util::os::set_account_home_lookup(nullptr); }
    NoAccountHome(const NoAccountHome&) = delete;
    NoAccountHome& operator=(const NoAccountHome&) = delete;
};

}  // namespace velnor::testing
