#include "lib/app.hpp"
#include "lib/desktop.hpp"

int main(int argc, char** argv) {
    return velnor::lib::run(argc, argv, velnor::lib::desktop::run);
}
