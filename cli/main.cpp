// The Windows vellumark-sync's main: one machine, this PC's.
#include <iostream>

#include "SyncTool.h"

int main(int argc, char** argv) {
    return RunSyncTool(argc, argv, std::cout, std::cerr, nullptr);
}
