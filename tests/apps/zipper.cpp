// Packs and unpacks with tamso_zip, for scripts and benchmarks:
//   zipper c ARCHIVE FILE...   an archive of the files under their bare names
//   zipper x ARCHIVE [DIR]     extracted into the working directory or DIR
// The exit status is tamso_zip's result.
#include <cstdio>
#include <cstring>

#include "archive/zip.h"

int main(int argc, char** argv) {
    bool create = argc >= 3 && strcmp(argv[1], "c") == 0;
    bool extract = (argc == 3 || argc == 4) && strcmp(argv[1], "x") == 0;
    if (!create && !extract) {
        fprintf(stderr, "usage: zipper c ARCHIVE FILE... | zipper x ARCHIVE [DIR]\n");
        return 2;
    }
    std::vector<std::string> files(argv + 3, argv + argc);
    return tamso_zip(create ? ZIP_CREATE : ZIP_EXTRACT, argv[2], &files);
}
