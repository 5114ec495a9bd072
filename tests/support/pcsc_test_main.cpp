// main of the PC/SC test programs: into a private namespace first (see private_pcscd.h).
#include <gtest/gtest.h>

#include "private_pcscd.h"

int main(int argc, char** argv) {
    velt_test::EnterPcscNamespace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
