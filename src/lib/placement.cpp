#include "lib/placement.hpp"

namespace velnor::lib::placement {

std::int32_t saturate_i32(double) { return 0; }
Point for_anchor(const Rect&, const std::vector<Monitor>&) { return {0, 0}; }
Point default_place(const std::vector<Monitor>&) { return {0, 30}; }

}  // namespace velnor::lib::placement
