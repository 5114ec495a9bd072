#include "ascii_device_fixture.h"

namespace ascii_test {

void AsciiDeviceTest::SetUp() {
    ReaderDeviceTest::SetUp();
    ascii = std::make_unique<AsciiBench>();
    ASSERT_TRUE(ascii->Ready());
}

void AsciiDeviceTest::TearDown() {
    // The plug-in goes first: it must never find its ports gone.
    ReaderDeviceTest::TearDown();
    ascii.reset();
}

}  // namespace ascii_test
