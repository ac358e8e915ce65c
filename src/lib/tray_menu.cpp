/*
 * Two fixed tables hold the menu texts, one for each language, and a flag picks between them.
 */
#include "lib/tray_menu.hpp"

namespace velnor::lib::tray_menu {
namespace {

// Both tables keep the same ids in the same order.
constexpr Entry kEnglish[] = {
    {kOpen, "Open Velnor"}, {kToggleCodex, "Toggle Codex"}, {kToggleClaude, "Toggle Claude Code"}, {},
    {kQuit, "Quit"},
};
constexpr Entry kChinese[] = {
    {kOpen, "打开 Velnor"}, {kToggleCodex, "切换 Codex"}, {kToggleClaude, "切换 Claude Code"}, {},
    {kQuit, "退出"},
};

}  // namespace

std::span<const Entry> entries(bool chinese) {
    if (chinese) return kChinese;
    return kEnglish;
}

std::string_view title(bool chinese) {
    return chinese ? "小岑沐" : "Velnor";
}

}  // namespace velnor::lib::tray_menu
