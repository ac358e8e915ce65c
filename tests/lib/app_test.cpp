/*
 * Starts the built velnor binary as a child process and compares its exit code, standard output
 * and standard error. run_velnor gives each run a controlled display setting plus data and home
 * directories below a temp directory, so a test can also prove that a failed start created no
 * data. One test runs a copy of the binary instead, to control which files lie around it.
 */
#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <map>

#include "error.hpp"
#include "support/child.hpp"
#include "support/temp.hpp"

namespace velnor::lib {
namespace {

// The program itself, with a data directory of its own so that nothing it might touch is real.
testing::ChildOutput run_velnor(const testing::TempDir& dir, std::vector<std::string> args,
                                std::map<std::string, std::string> display = {},
                                std::string program = VELNOR_BINARY) {
    util::process::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    auto env = util::process::current_env();
    // The display of the session that runs the tests must not leak in. The erasures also have to
    // precede the merge, which keeps a key that is already present and would then ignore the
    // display asked for by the test.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env.merge(display);
    // Assigned after the merge, so these two values win over anything in the display map.
    env["VELNOR_DATA_DIR"] = (dir / "data").string();
    env["VELNOR_TEST_HOME"] = (dir / "home").string();
    cmd.env = env;
    cmd.out = cmd.err = util::process::Stdio::Pipe;
    return testing::run_to_end(cmd);
}

TEST(VelnorProgram, VersionPrintsTheVersionAlone) {
    testing::TempDir dir;
    auto run = run_velnor(dir, {"--version"});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 0);
    EXPECT_EQ(run.out, "velnor 2.0.3\n");
    EXPECT_EQ(run.err, "");
}

TEST(VelnorProgram, WithoutADisplayPointsToTheHeadlessHost) {
    // No display named, an empty name, and a display that cannot be opened.
    const std::map<std::string, std::string> displays[] = {
        {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {{"DISPLAY", ":65000"}}};
    for (const auto& display : displays) {
        // The map is sorted by key, so its first entry is DISPLAY whenever one is given.
        SCOPED_TRACE(display.empty() ? "none" : display.begin()->second);
        testing::TempDir dir;
        auto run = run_velnor(dir, {}, display);
        ASSERT_TRUE(run.status);
        EXPECT_EQ(run.status->code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "velnor: cannot open a display; start the tray application from a graphical desktop, or drive the "
                  "commands with `velnor headless`.\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing was touched";
    }
}

// The desktop shell is a module beside the program: without it, or with a broken one, the tray
// application says so and touches nothing; the headless host never needs it.
TEST(VelnorProgram, AMissingOrBrokenDesktopShellIsNamed) {
    testing::TempDir dir;
    const auto program = dir / "bin" / "velnor";
    std::filesystem::create_directories(program.parent_path());
    // The module is looked for relative to the running program, so a copy in the temp directory
    // sees only what this test puts there.
    std::filesystem::copy_file(VELNOR_BINARY, program);
    const auto beside = dir / "bin" / "velnor-desktop.so";
    const auto installed = dir / "lib" / "velnor" / "velnor-desktop.so";

    // This display cannot be opened, yet the message is about the shell, so the module is looked
    // up before a display is tried. This run must come before the file is written below.
    auto missing = run_velnor(dir, {}, {{"DISPLAY", ":65000"}}, program.string());
    ASSERT_TRUE(missing.status);
    EXPECT_EQ(missing.status->code, 1);
    EXPECT_EQ(missing.err, "velnor: the desktop shell is not installed: neither " + error::path_quoted(beside) +
                               " nor " + error::path_quoted(installed) + " exists\n");

    testing::write_file(installed, "not a module\n");
    auto broken = run_velnor(dir, {}, {{"DISPLAY", ":65000"}}, program.string());
    ASSERT_TRUE(broken.status);
    EXPECT_EQ(broken.status->code, 1);
    // Only the beginning is compared, because the reason that follows comes from the loader and
    // its wording can differ between systems.
    EXPECT_TRUE(broken.err.starts_with("velnor: cannot load the desktop shell " + error::path_quoted(installed) +
                                       ": "))
        << broken.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing was touched";

    // The broken module is still in place, which shows that printing the version does not load it.
    auto version = run_velnor(dir, {"--version"}, {}, program.string());
    ASSERT_TRUE(version.status);
    EXPECT_EQ(version.out, "velnor 2.0.3\n");
}

TEST(VelnorProgram, UnknownArgumentsGetTheUsage) {
    testing::TempDir dir;
    auto unknown = run_velnor(dir, {"--help-me"});
    ASSERT_TRUE(unknown.status);
    // Wrong usage exits with 2, unlike the start failures above, which exit with 1.
    EXPECT_EQ(unknown.status->code, 2);
    EXPECT_EQ(unknown.err, "usage: velnor [--version | headless]\n");
}

}  // namespace
}  // namespace velnor::lib
