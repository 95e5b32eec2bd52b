// Windows test runner. Besides the tests it has one child mode used by the
// log tests to get a second process writing to the shared log:
//   win_tests.exe --log-writer <tag> <threads> <lines>
#include "log_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--log-writer") == 0)
        return tests::RunLogWriter(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
