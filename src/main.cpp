#include "lib/app.hpp"

int main(int argc, char** argv) { return velnor::lib::run(argc, argv); }
