// Writes diagnostic log lines from a process of its own, as the application and
// kqconv do: "<count> lines of 200 times <tag> followed by the line number".
#include "loc/KQDebug.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char tag = argv[1][0];
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) kq::KQDebug::log(std::string(200, tag) + std::to_string(i));
    return kq::KQDebug::url() ? 0 : 1;
}
