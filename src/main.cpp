/*
 * Passes the arguments to `run`, with `run_desktop` as the desktop entry.
 */
#include "lib/app.hpp"
#include "lib/shell_loader.hpp"

int main(int argc, char** argv) {
    return velnor::lib::run(argc, argv, velnor::lib::shell_loader::run_desktop);
}
